/*
 * Checks version ordering, the installer and the start-up sync by running real shell scripts in a
 * temporary directory. The CliCopy fixture supplies a HOME, a shipped sidecar that prints 1.3.25
 * and an environment that the tests alter before calling install_cli or sync_cli. Results are read
 * back from the files and from captured log lines. A replacement fchmod records the flags of the
 * script's descriptor while write_script still has it open.
 */
#include "sidecar/cli_install.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/log.hpp"
#include "sidecar/semver.hpp"
#include "sidecar/test_support.hpp"

// The installer script's descriptor as fchmod sees it, just before it is
// closed: whether it would leak into a child spawned at that moment.
namespace {
// -1 means that no script has been seen; otherwise this holds the flags from F_GETFD.
std::atomic<int> SCRIPT_FD_FLAGS{-1};
}

// Defined in the test program, this is found ahead of the C library's fchmod, so the call in
// write_script lands here. RTLD_NEXT looks up the library's own function, to which every call is
// still passed on.
extern "C" int fchmod(int fd, mode_t mode) {
  static auto real = reinterpret_cast<int (*)(int, mode_t)>(::dlsym(RTLD_NEXT, "fchmod"));
  char link[256] = {};
  auto proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator. The zeroed buffer and the one byte held back keep link a valid
  // string.
  if (::readlink(proc.c_str(), link, sizeof link - 1) > 0 &&
      std::string_view(link).find("halvi-install") != std::string_view::npos)
    SCRIPT_FD_FLAGS = ::fcntl(fd, F_GETFD);
  return real(fd, mode);
}

namespace halvi::sidecar {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Numeric pre-release parts compare as numbers, so beta.2 comes before beta.11, and they rank
// below alphabetic ones. Build metadata takes part in the order here: 1.3.25+build.7 is above
// 1.3.25, although SemVer precedence ignores it.
TEST(SemVerOrder, PreReleasesBuildMetadataAndGarbage) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {
      {"1.3.24", "1.3.25", -1},
      {"1.3.25", "1.3.25", 0},
      {"1.4.0", "1.3.25", 1},
      {"1.3.25-beta.1", "1.3.25", -1},
      {"1.3.25-alpha", "1.3.25-beta", -1},
      {"1.3.25-beta.2", "1.3.25-beta.11", -1},
      {"1.3.25-beta", "1.3.25-beta.1", -1},
      {"1.3.25-1", "1.3.25-alpha", -1},
      {"1.3.25+build.7", "1.3.25", 1},
      {"1.3.25+build.7", "1.3.25+build.10", -1},
      {"10.0.0", "9.99.99", 1},
  };
  for (auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare(*a, *b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // The refused forms include a leading v, a missing part, leading zeros in a number and an empty
  // suffix after - or +.
  for (const char* bad : {"v1.3.25", "1.3", "1.03.4", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3 x", "", "garbage"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5")->text(), "1.2.3-rc.1+b5");
}

// A temporary HOME with one shell's start-up file and a shipped sidecar.
class CliCopy : public ::testing::Test {
 protected:
  // The paths below are built from t and env from home, so t must stay first: members are
  // initialised in the order they are declared.
  TempDir t;
  fs::path home = t.path() / "home";
  fs::path shipped = t.path() / "app/halvi-cli-x86_64-unknown-linux-gnu";
  fs::path copy = home / ".halvi/bin/halvi";
  EnvMap env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", (t.path() / "tmp").string()}};

  void SetUp() override {
    fs::create_directories(t.path() / "tmp");
    write_file(shipped, "#!/bin/sh\necho 1.3.25\n", FileMode::Executable);
  }
  void installed_copy(const std::string& version) {
    // The quotes make this script differ from the shipped one even when both print 1.3.25, so
    // comparing contents shows whether a copy was replaced.
    write_file(copy, "#!/bin/sh\necho '" + version + "'\n", FileMode::Executable);
  }
  Result<void> sync() { return sync_cli(shipped, env, "1.3.25"); }
};

TEST_F(CliCopy, FreshInstallAddsThePathLineOnceForEachShellKind) {
  const std::string dir = (home / ".halvi/bin").string();
  struct Case {
    const char* shell;
    const char* rc;
    std::string line;
  } cases[] = {
      {"/bin/bash", ".bashrc", "export PATH=" + dir + ":$PATH"},
      {"/usr/bin/zsh", ".zshrc", "export PATH=" + dir + ":$PATH"},
      {"/usr/bin/fish", ".config/fish/config.fish", "fish_add_path " + dir},
  };
  for (auto& c : cases) {
    // Each shell starts with an empty home, so a line written for the one before can't satisfy the
    // check.
    fs::remove_all(home);
    // The text has no final newline on purpose. The expected result shows that the installer ends
    // the user's last line before adding its own.
    write_file(home / c.rc, "# mine\nalias ll='ls -l'");
    env["SHELL"] = c.shell;
    auto installed = install_cli(shipped, env);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, copy.string());
    EXPECT_EQ(read_file(copy), read_file(shipped));
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    const std::string expected = "# mine\nalias ll='ls -l'\n# halvi\n" + c.line + "\n";
    EXPECT_EQ(read_file(home / c.rc), expected) << c.shell;
    // A second run adds nothing.
    ASSERT_TRUE(install_cli(shipped, env));
    EXPECT_EQ(read_file(home / c.rc), expected) << c.shell;
    // Any entry still in TMPDIR after two runs is a script that install_cli failed to remove.
    for (auto& e : fs::directory_iterator(t.path() / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
  }
}

// The start-up file is a link into a dotfiles folder at first: the text must reach its target and
// the link must survive. The second half lists the install folder in PATH, and then the file must
// stay as it was.
TEST_F(CliCopy, StartUpFileLinksStayLinksAndPathAlreadyListedWritesNothing) {
  env["SHELL"] = "/bin/bash";
  write_file(t.path() / "dotfiles/bashrc", "# shared\n");
  fs::create_directories(home);
  fs::create_symlink(t.path() / "dotfiles/bashrc", home / ".bashrc");
  ASSERT_TRUE(install_cli(shipped, env));
  EXPECT_TRUE(fs::is_symlink(home / ".bashrc"));
  EXPECT_THAT(read_file(t.path() / "dotfiles/bashrc"), HasSubstr("# halvi\n"));

  fs::remove(home / ".bashrc");
  write_file(home / ".bashrc", "# untouched\n");
  env["PATH"] = (home / ".halvi/bin").string() + ":/usr/bin:/bin";
  ASSERT_TRUE(install_cli(shipped, env));
  EXPECT_EQ(read_file(home / ".bashrc"), "# untouched\n");
}

TEST_F(CliCopy, FailuresCarryTheirReason) {
  EXPECT_EQ(install_cli(t.path() / "missing", env).error(), "Sidecar binary not found");
  fs::create_directories(home);
  // A plain file named .halvi keeps the script from creating the folder, so its mkdir message must
  // show up in the error.
  write_file(home / ".halvi", "a file where the folder should be");
  auto failed = install_cli(shipped, env);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Install script failed: "));
  EXPECT_THAT(failed.error(), HasSubstr("mkdir"));
}

TEST_F(CliCopy, TheInstallerScriptIsNeverInheritedByAChild) {
  // Earlier installs in the same process may have set this already, so it is cleared to prove that
  // this run was seen.
  SCRIPT_FD_FLAGS = -1;
  ASSERT_TRUE(install_cli(shipped, env));
  ASSERT_NE(SCRIPT_FD_FLAGS.load(), -1) << "the script was not seen while open";
  EXPECT_TRUE(SCRIPT_FD_FLAGS.load() & FD_CLOEXEC);
}

// The table goes through each outcome of sync_cli that counts as success, and the lines after it
// cover a failing version probe and a missing HOME. An unreadable version such as "v1.3.24" leaves
// the copy alone even though its number is lower.
TEST_F(CliCopy, SyncRefreshesOnlyAnOlderCopy) {
  env["SHELL"] = "/bin/bash";
  struct Case {
    std::optional<std::string> version;  // nullopt: no copy at all
    bool refreshed;
    const char* log;
  } cases[] = {
      {std::nullopt, false, "No CLI installation found, skipping sync"},
      {"1.3.24", true, "Synced installed CLI"},
      {"1.3.25-beta.1", true, "Synced installed CLI"},
      {"1.3.25", false, "CLI is up to date, skipping sync"},
      {"1.3.25+build.7", false, "CLI is up to date, skipping sync"},
      {"1.4.0", false, "CLI is up to date, skipping sync"},
      {"v1.3.24", false, "Installed CLI version is not valid semver, skipping sync"},
      {"", false, "Installed CLI version is not valid semver, skipping sync"},
  };
  for (auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    if (c.version) installed_copy(*c.version);
    // A new capture for each case keeps a message from an earlier one from matching.
    log::Capture logs;
    ASSERT_TRUE(sync()) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.version.value_or("(none)");
    // Without a copy the first half is false, which fits the expected value for the case that
    // installs nothing.
    EXPECT_EQ(fs::exists(copy) && read_file(copy) == read_file(shipped), c.refreshed) << c.version.value_or("(none)");
  }
  write_file(copy, "#!/bin/sh\nexit 2\n", FileMode::Executable);
  EXPECT_EQ(sync().error(), "Failed to get CLI version");
  env.erase("HOME");
  log::Capture logs;
  EXPECT_TRUE(sync());
  EXPECT_TRUE(logs.contains("No CLI installation found, skipping sync"));
}

}  // namespace
}  // namespace halvi::sidecar

namespace halvi::sidecar {
namespace {

TEST(CliSyncTask, AFailureIsLoggedAndNobodyWaits) {
  testing::TempDir t;
  // The copy exits with 2, so the sync fails at the version probe, before install_cli would look
  // for the sidecar.
  testing::write_file(t.path() / ".halvi/bin/halvi", "#!/bin/sh\nexit 2\n", FileMode::Executable);
  Runtime rt{1, 1};
  App app("test.app", {}, rt);
  // Shared ownership keeps the promise alive for as long as the sink holds it, even if the test
  // has already left on a failed assertion.
  auto logged = std::make_shared<std::promise<std::string>>();
  auto previous = log::set_sink([logged](const log::Record& r) {
    // The filter matters because a promise takes only one value; a second set_value would throw.
    if (r.message.starts_with("Failed to sync CLI: ")) logged->set_value(r.target + " " + r.message);
  });
  LaunchOptions options;
  options.host_env = EnvMap{{"HOME", t.path().string()}, {"PATH", "/usr/bin:/bin"}};
  options.program_dir = t.path();
  spawn_cli_sync_task(app, options);
  // Asking for the future after the task has started loses nothing: a value set earlier stays in
  // the promise's shared state. The limited wait turns a missing log line into a test failure
  // instead of a hang.
  auto f = logged->get_future();
  ASSERT_EQ(f.wait_for(testing::LIMIT), std::future_status::ready);
  EXPECT_EQ(f.get(), "halvi_lib Failed to sync CLI: Failed to get CLI version");
  rt.shutdown();
  log::set_sink(previous);
}

}  // namespace
}  // namespace halvi::sidecar
