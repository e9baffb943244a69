/*
 * Tests the desktop commands against stub programs instead of a real desktop. A stub writes the
 * name it was started by and its arguments to the path in STUB_OUT, and the tests compare that
 * text exactly. Commands that wait for their program leave a regular file to read afterwards.
 * Detached ones need expect_detached before the call and await_detached_call after it, so that the
 * FIFO exists when the stub opens it. The last test goes through the command registry with JSON
 * arguments instead.
 */
#include "host/desktop_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/testdata/test_support.hpp"
#include "platform/program_files.hpp"

namespace halvi {
namespace {

using testing::TempDir;

// PATH holds only a stub xdg-open (and a stub editor): every program the
// commands start is recorded in STUB_OUT, one argument a line.
struct DesktopOpeners : ::testing::Test {
  TempDir tmp;
  std::filesystem::path out = tmp / "calls";

  // The stub directory comes before /usr/bin and /bin, so the stub wins over an installed
  // xdg-open. STUB_EXIT is cleared because the environment belongs to the process and a value from
  // an earlier test would still be there.
  void SetUp() override {
    std::filesystem::create_directory(tmp / "bin");
    auto stub = std::filesystem::path(HALVI_SOURCE_DIR) / "host/testdata/xdg-open";
    std::filesystem::copy_file(stub, tmp / "bin/xdg-open");
    // The same stub under a second name; the first line it records tells the two apart.
    std::filesystem::copy_file(stub, tmp / "bin/my-editor");
    ::setenv("PATH", ((tmp / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("STUB_OUT", out.c_str(), 1);
    ::unsetenv("STUB_EXIT");
  }

  // A detached program reports through a FIFO: wait for its whole output.
  std::string await_detached_call() {
    // O_NONBLOCK lets the open return although no writer has come yet; a blocking open would hang
    // if the program never started.
    int fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
    std::string text;
    pollfd p{fd, POLLIN, 0};
    // The 8 seconds bound each wait, not the whole read. After a timeout the text so far is
    // returned, so a silent program shows as a mismatch and not as a hang.
    while (::poll(&p, 1, 8000) > 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      // Checked after the read, because one poll can report data and the writer's hang-up
      // together.
      if (p.revents & POLLHUP) break;
    }
    ::close(fd);
    return text;
  }
  // Call it before the command and once per test, since mkfifo fails on an existing path; the same
  // FIFO then serves several calls in turn.
  void expect_detached() { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); }
};

TEST_F(DesktopOpeners, OpenPathWithTheDefaultHandlerOrAnApplication) {
  testing::write_file(tmp / "notes.txt", "x");
  expect_detached();
  ASSERT_TRUE(open_path((tmp / "notes.txt").string(), std::nullopt));
  EXPECT_EQ(await_detached_call(), "xdg-open\n" + (tmp / "notes.txt").string() + "\n");

  // A name starting with "-" stays a path, never an option.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The current directory is now tmp, so the relative name "-help" passes the existence check that
  // is made when no application is given.
  testing::write_file(tmp / "-help", "x");
  ASSERT_TRUE(open_path("-help", std::nullopt));
  EXPECT_EQ(await_detached_call(), "xdg-open\n./-help\n");

  // With an application the path is not checked first.
  ASSERT_TRUE(open_path("/no/such/file", "my-editor"));
  EXPECT_EQ(await_detached_call(), "my-editor\n/no/such/file\n");
}

TEST_F(DesktopOpeners, OpenPathErrors) {
  auto missing = open_path((tmp / "missing").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open path: No such file or directory (os error 2)");
  auto no_app = open_path(tmp.path().string(), "no-such-editor");
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error(), "Failed to open path: No such file or directory (os error 2)");
}

TEST_F(DesktopOpeners, OpenExternalUrlPassesOnlyTheUrlAndWaits) {
  // The upper-case scheme is accepted, and the space in the first URL arrives unchanged within a
  // single argument. The record is complete when the call returns, because the command waits for
  // its program.
  for (const char* url : {"https://example.org/a?b=c d", "HTTP://x", "mailto:a@example.org", "tel:+4912345"}) {
    ASSERT_TRUE(open_external_url(url)) << url;
    EXPECT_EQ(testing::file_text(out), std::string("xdg-open\n") + url + "\n");
  }
  struct Case {
    // Value for STUB_EXIT: a number is the stub's exit code, "kill" makes it end by SIGKILL.
    const char* exit;
    std::string error;
  };
  for (auto& c : {Case{"4", "xdg-open exited with status: exit status: 4"},
                  Case{"kill", "xdg-open exited with status: signal: 9 (SIGKILL)"}}) {
    ::setenv("STUB_EXIT", c.exit, 1);
    auto r = open_external_url("https://example.org");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DesktopOpeners, OpenExternalUrlRefusesOtherSchemesWithoutStartingAnything) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "x-scheme-handler:a", "-h",
                          "", "//example.org", " https://x"}) {
    auto r = open_external_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Refused to open URL: ")) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(open_external_url("file:///x").error(),
            "Refused to open URL: unsupported scheme `file` (only http, https, mailto and tel are opened)");
}

TEST_F(DesktopOpeners, OpenExternalUrlWithoutXdgOpen) {
  ::setenv("PATH", (tmp / "empty").c_str(), 1);
  // PATH names a directory that was never created, so the launch itself fails, with a different
  // text from that of a program that ran and exited badly.
  auto r = open_external_url("https://example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to launch xdg-open: No such file or directory (os error 2)");
}

TEST_F(DesktopOpeners, EnsureDirectory) {
  auto nested = tmp / "a/b/c";
  ASSERT_TRUE(ensure_directory(nested.string()));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(ensure_directory(nested.string()));  // existing is fine
  EXPECT_TRUE(ensure_directory((tmp / "a/b/c/").string()));

  testing::write_file(tmp / "file", "");
  // A file in the place of a parent gives ENOTDIR (20); a file in the place of the directory
  // itself gives EEXIST (17).
  auto under_file = (tmp / "file/sub").string();
  auto r = ensure_directory(under_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create directory " + under_file + ": Not a directory (os error 20)");
  auto onto_file = ensure_directory((tmp / "file").string());
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error(), "Failed to create directory " + (tmp / "file").string() + ": File exists (os error 17)");
}

TEST_F(DesktopOpeners, OpenSourceLicenses) {
  auto unresolved = open_open_source_licenses(fail("cannot read /proc/self/exe"));
  EXPECT_EQ(unresolved.error(), "Failed to resolve open source licenses: cannot read /proc/self/exe");
  auto missing = open_open_source_licenses(tmp.path());
  EXPECT_EQ(missing.error(), "Failed to open open source licenses: No such file or directory (os error 2)");

  // The shipped file is found from a development build.
  auto resources = resource_dir();
  ASSERT_TRUE(resources) << resources.error();
  auto file = *resources / LICENSES_FILE;
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  expect_detached();
  ASSERT_TRUE(open_open_source_licenses(resources));
  EXPECT_EQ(await_detached_call(), "xdg-open\n" + file.string() + "\n");
}

// Runs without the fixture and its stubs; the one opener called here gets a missing path and fails
// before a program is started.
TEST(DesktopCommands, InertAnswersAndArgumentErrors) {
  testing::CommandHarness h;
  const std::string all_false = R"({"supported":false,"screen":false,"accessibility":false,"screenPrompted":false,)"
                                R"("accessibilityPrompted":false,"restartRequired":false})";
  EXPECT_EQ(h.call("get_permissions")->dump(), all_false);
  EXPECT_EQ(h.call("request_permissions")->dump(), all_false);
  for (const char* p : {"screen", "accessibility"})
    EXPECT_EQ(h.call("open_settings", {{"permission", p}}).error(), "当前系统不支持此权限设置入口。");
  EXPECT_EQ(h.call("open_settings", {{"permission", "camera"}}).error(),
            "invalid args `permission` for command `open_settings`: unknown variant `camera`, expected `screen` or "
            "`accessibility`");
  // The path comes back as given, with "~" not expanded. The mode has no effect on the answer, yet
  // an unknown one is still an error.
  for (const char* mode : {"windows", "linux"}) EXPECT_EQ(*h.call("wsl_path", {{"path", "~"}, {"mode", mode}}), "~");
  EXPECT_EQ(*h.call("wsl_path", {{"path", "~"}}), "~");
  EXPECT_TRUE(h.call("wsl_path", {{"path", "~"}, {"mode", "macos"}}).error().starts_with("invalid args `mode`"));
  EXPECT_EQ(*h.call("check_app_exists", {{"appName", ""}}), true);
  EXPECT_EQ(*h.call("resolve_app_path", {{"appName", "code"}}), "code");
  // No appName key is the same as null: the path is checked.
  EXPECT_EQ(h.call("open_path", {{"path", "/no/such/path"}}).error(),
            "Failed to open path: No such file or directory (os error 2)");
  EXPECT_EQ(h.call("ensure_directory", {{"path", (h.data / "made").string()}})->dump(), "null");
}

}  // namespace
}  // namespace halvi
