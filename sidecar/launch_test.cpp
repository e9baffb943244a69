/*
 * Follows the way from a host environment to a running sidecar: quoting, reading a shell's
 * listing, building the command line, finding the program, installing skills, probing the shell
 * and launching. The first tests call the helpers on plain values and temporary directories. The
 * probe and launch tests mostly run a scripted shell that records what it was given in files under
 * its HOME, and the assertions read those files back. Launch tests collect the sidecar's events
 * before they look at what it recorded.
 */
#include "sidecar/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "sidecar/local_server.hpp"
#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Nothing can be escaped between single quotes, so a quote in the text closes the string, adds
// itself in double quotes and opens a new string. An empty text still gives '' and so stays an
// argument of its own.
TEST(ShellQuoting, AlwaysQuotedAndSingleQuotesSpelledOut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "''"}, {"plain", "'plain'"}, {"it's", "'it'\"'\"'s'"}, {"$HOME `x` \\ \"", "'$HOME `x` \\ \"'"}};
  for (auto& c : cases) EXPECT_EQ(shell_single_quote(c.in), c.out) << c.in;
}

TEST(ShellEnvListing, PiecesWithoutNameOrEqualsAreSkippedAndLaterNamesWin) {
  // The length is given because the text holds NUL bytes, and construction from the bare literal
  // would stop at the first one. The 33 bytes include the NUL after A=2.
  std::string listing("A=1\0=empty\0noequals\0\0B=x=y\nz\0A=2\0", 33);
  EXPECT_EQ(parse_shell_env(listing), (EnvMap{{"A", "2"}, {"B", "x=y\nz"}}));
}

TEST(CommandLine, ExportedPairsBeforeTheQuotedProgramAndNushellGetsACaret) {
  // The pairs come out sorted by name, though XDG_ is listed before HALVI_ here. The password and
  // PATH must not show up in the text.
  EnvMap env = {{"XDG_DATA_HOME", "/d/"},
                {"HALVI_DESKTOP_PARENT_PID", "7"},
                {"OSTRAPOD_SERVER_PASSWORD", "secret"},
                {"PATH", "/bin"}};
  EXPECT_EQ(sidecar_command_line("/bin/bash", "/opt/it's/halvi-cli", "serve", env),
            "HALVI_DESKTOP_PARENT_PID='7' XDG_DATA_HOME='/d/' '/opt/it'\"'\"'s/halvi-cli' serve");
  // Nushell gets no NAME=value prefix. The caret makes it run the quoted path as an external
  // command, where a quoted string alone would be just a value.
  EXPECT_EQ(sidecar_command_line("/usr/bin/nu", "/opt/halvi-cli", "serve", env), "^'/opt/halvi-cli' serve");
  // The command test is case-sensitive.
  EXPECT_THAT(sidecar_command_line("/usr/bin/NU", "/opt/halvi-cli", "serve", env), HasSubstr("XDG_DATA_HOME="));
}

TEST(ProgramLookup, AppdirThenTripleNameThenPlainName) {
  TempDir t;
  auto exe_dir = t.path() / "lib/halvi";
  fs::create_directories(exe_dir);
  EnvMap env;
  // With nothing installed the plain name still comes back, so the result is a path to try and no
  // proof that the file exists.
  EXPECT_EQ(find_sidecar_program(env, exe_dir), exe_dir / "halvi-cli");
  // Only the program's own directory counts: a sidecar elsewhere nearby, or
  // on PATH, is never taken for the agent.
  write_file(t.path() / "lib/sidecars/halvi-cli-x86_64-unknown-linux-gnu", "", FileMode::Executable);
  write_file(t.path() / "bin/halvi-cli", "", FileMode::Executable);
  env["PATH"] = (t.path() / "bin").string();
  EXPECT_EQ(find_sidecar_program(env, exe_dir), exe_dir / "halvi-cli");
  write_file(exe_dir / "halvi-cli-x86_64-unknown-linux-gnu", "", FileMode::Executable);
  EXPECT_EQ(find_sidecar_program(env, exe_dir), exe_dir / "halvi-cli-x86_64-unknown-linux-gnu");
  // Setting APPDIR changes nothing until bin/halvi-cli exists below it; until then the lookup goes
  // on to the program's own directory.
  env["APPDIR"] = (t.path() / "appdir").string();
  EXPECT_EQ(find_sidecar_program(env, exe_dir), exe_dir / "halvi-cli-x86_64-unknown-linux-gnu");
  write_file(t.path() / "appdir/bin/halvi-cli", "", FileMode::Executable);
  EXPECT_EQ(find_sidecar_program(env, exe_dir), t.path() / "appdir/bin/halvi-cli");
}

// Without an agent in any place looked at, the text names every one of them;
// an agent in any one of them is enough.
TEST(SidecarLocation, AMissingAgentNamesEveryPlaceLookedAt) {
  TempDir t;
  auto dir = t.path() / "lib/halvi";
  fs::create_directories(dir);
  EnvMap env;
  auto missing = missing_sidecar(env, dir);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "the agent halvi-cli was not found (looked for " +
                          (dir / "halvi-cli-x86_64-unknown-linux-gnu").string() + " and " +
                          (dir / "halvi-cli").string() + "). Install it as " + (dir / "halvi-cli").string() +
                          ", or start Halvi with APPDIR set to a directory that holds it as bin/halvi-cli.");
  // With APPDIR set, its place is named first, in the order the lookup uses.
  env["APPDIR"] = (t.path() / "appdir").string();
  missing = missing_sidecar(env, dir);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("the agent halvi-cli was not found (looked for " +
                                   (t.path() / "appdir/bin/halvi-cli").string() + ", "))
      << *missing;
  for (auto place :
       {t.path() / "appdir/bin/halvi-cli", dir / "halvi-cli-x86_64-unknown-linux-gnu", dir / "halvi-cli"}) {
    // A new directory for each pass holds one of the places and nothing else, so a file from an
    // earlier pass cannot satisfy the check.
    TempDir fresh;
    auto relative = fs::relative(place, t.path());
    write_file(fresh.path() / relative, "", FileMode::Executable);
    EnvMap with_appdir{{"APPDIR", (fresh.path() / "appdir").string()}};
    EXPECT_EQ(missing_sidecar(with_appdir, fresh.path() / "lib/halvi"), std::nullopt) << relative;
  }
}

TEST(ShippedSkills, CopiedWhenVersionDiffersAndNeverLeftHalfFinished) {
  TempDir t;
  auto src = t.path() / "res/skills/gstack";
  write_file(src / "VERSION", "1\n");
  write_file(src / "a/skill.md", "one");
  // A link to a file must arrive as a regular file, so that the copy does not depend on the source
  // tree.
  fs::create_symlink(src / "a/skill.md", src / "link.md");
  auto local = t.path() / "local";
  auto dst = local / "bundled/skills/gstack";

  log::Capture logs;
  // Sources are tried in order and a missing one is passed over. The result is the bundled
  // directory, two levels above gstack.
  EXPECT_EQ(ensure_gstack(local, {t.path() / "missing", src}), local / "bundled");
  EXPECT_EQ(read_file(dst / "a/skill.md"), "one");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / "link.md")));
  EXPECT_TRUE(logs.contains("Installed bundled gstack skills"));

  // Same VERSION: left alone, even when the content differs.
  write_file(src / "a/skill.md", "two");
  EXPECT_EQ(ensure_gstack(local, {src}), local / "bundled");
  EXPECT_EQ(read_file(dst / "a/skill.md"), "one");

  // New VERSION, but the copy fails half-way (a link to a directory): the
  // old copy stays current and no config dir is given.
  write_file(src / "VERSION", "2\n");
  fs::create_directory_symlink(src / "a", src / "zdir");
  EXPECT_EQ(ensure_gstack(local, {src}), std::nullopt);
  EXPECT_TRUE(logs.contains("Failed to install bundled gstack skills: "));
  EXPECT_EQ(read_file(dst / "VERSION"), "1\n");
  // A partial copy left behind by the failed install would show up here as a second entry.
  for (auto& e : fs::directory_iterator(local / "bundled/skills")) EXPECT_EQ(e.path().filename(), "gstack");

  // The source says version 2 and the copy still says 1, so the next call tries again and now
  // succeeds.
  fs::remove(src / "zdir");
  EXPECT_EQ(ensure_gstack(local, {src}), local / "bundled");
  EXPECT_EQ(read_file(dst / "VERSION"), "2\n");
  EXPECT_EQ(read_file(dst / "a/skill.md"), "two");

  // Without a source the result is empty, even though an installed copy exists from the calls
  // above.
  EXPECT_EQ(ensure_gstack(local, {t.path() / "nowhere"}), std::nullopt);
}

// A fake login shell on a temporary HOME: each probe mode behaves as the
// test says, and a launch runs the command line with the real sh.
struct FakeShell {
  // Must stay ahead of shell, whose initializer builds its path from this one.
  TempDir home;
  fs::path shell = home.path() / "bin/fakesh";
  EnvMap env;
  // Each argument is a shell snippet, run when a probe comes with -il or -l. The third argument,
  // env -0, tells a probe from a launch. A snippet has to end the script itself with exit or exec,
  // or the script falls through, writes launch-args and runs the real env -0.
  FakeShell(const std::string& il, const std::string& l) {
    write_file(shell,
               "#!/bin/sh\n"
               "if [ \"$3\" = 'env -0' ]; then\n"
               "  echo \"$1\" >> \"$HOME/probes\"\n"
               "  case \"$1\" in\n"
               "    -il) " +
                   il +
                   " ;;\n"
                   "    -l) " +
                   l +
                   " ;;\n"
                   "  esac\n"
                   "fi\n"
                   "printf '%s\\n' \"$@\" > \"$HOME/launch-args\"\n"
                   "exec /bin/sh -c \"$3\"\n",
               FileMode::Executable);
    env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"SHELL", shell.string()}};
  }
  // The script appends, so this gives the modes in the order they were tried, one to a line.
  std::string probes() const { return read_file(home.path() / "probes"); }
};

// The doubled backslash leaves \0 for the shell's printf, which writes it as the NUL that ends a
// pair.
constexpr const char* LISTING = "printf 'FROM_SHELL=yes\\0PATH=/usr/bin:/bin\\0HOME=%s\\0' \"$HOME\"; exit 0";
// FAST where the probe must time out; SURE where it must finish, even on a
// loaded machine.
constexpr ProbeLimits FAST{std::chrono::milliseconds(300), std::chrono::milliseconds(25)};
constexpr ProbeLimits SURE{std::chrono::milliseconds(5000), std::chrono::milliseconds(25)};

TEST(ShellProbe, InteractiveFirstThenLoginOnlyWhenUnavailable) {
  {
    FakeShell s(LISTING, "exit 1");
    log::Capture logs;
    auto env = load_shell_env(s.shell.string(), s.env, SURE);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("FROM_SHELL"), "yes");
    EXPECT_EQ(s.probes(), "-il\n");
    EXPECT_TRUE(logs.contains("Loaded shell environment with -il"));
  }
  {
    // The failing exit code 3 from -il moves the probe on to -l.
    FakeShell s("exit 3", LISTING);
    log::Capture logs;
    EXPECT_TRUE(load_shell_env(s.shell.string(), s.env, SURE));
    EXPECT_EQ(s.probes(), "-il\n-l\n");
    EXPECT_TRUE(logs.contains("Loaded shell environment with -l"));
  }
  {
    // Exit code 0 with no output counts as unavailable too, and after -l there is no further mode
    // to try.
    FakeShell s("exit 3", "printf ''; exit 0");
    log::Capture logs;
    EXPECT_FALSE(load_shell_env(s.shell.string(), s.env, SURE));
    EXPECT_TRUE(logs.contains("Falling back to app environment"));
  }
}

TEST(ShellProbe, ATimeOutIsFinalAndTheShellIsKilled) {
  // exec puts sleep in the shell's place, so no child is left when that process is killed. The -l
  // snippet would answer, so the empty result shows it was not used.
  FakeShell s("exec sleep 30", LISTING);
  log::Capture logs;
  EXPECT_FALSE(load_shell_env(s.shell.string(), s.env, FAST));
  // One probe only: the time-out is not followed by another shell.
  EXPECT_EQ(s.probes(), "-il\n");
  EXPECT_TRUE(logs.contains("Interactive shell env probe timed out"));
}

TEST(ShellProbe, AListingLargerThanThePipeIsReadWhileTheShellRuns) {
  // One value of 1000000 characters is far more than a Linux pipe holds by default, 64 KiB. A
  // probe that read only after the exit would leave the shell blocked on its write until the
  // limit. OTHER comes last and shows that the listing was read to its end.
  FakeShell s("head -c 1000000 /dev/zero | tr '\\0' x | sed 's/^/BIG=/'; printf '\\0OTHER=1\\0'; exit 0", "exit 1");
  auto env = load_shell_env(s.shell.string(), s.env, SURE);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("BIG").size(), 1000000u);
  EXPECT_EQ(env->at("OTHER"), "1");
}

// The probe wakes on the shell's exit and on its output's end, never on a
// poll interval: with an interval far past the test's own time-out, each
// shape still loads.
TEST(ShellProbe, WakesWhenTheShellExitsOrItsOutputCloses) {
  const ProbeLimits NO_POLL{std::chrono::minutes(10), std::chrono::minutes(10)};
  const std::string listing = "printf 'FROM_SHELL=yes\\0'";
  // The end of the output and the exit come in either order: the second case closes its output 0.2
  // s before it exits, and in the third the child keeps the inherited output open for 0.2 s after
  // the shell has gone.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"exits at once", listing + "; exit 0"},
      {"closes its output, then exits", listing + "; exec >&-; sleep 0.2; exit 0"},
      {"exits while a background child holds its output", listing + "; (sleep 0.2) & exit 0"},
  };
  for (auto& c : cases) {
    FakeShell s(c.script, "exit 1");
    auto env = load_shell_env(s.shell.string(), s.env, NO_POLL);
    ASSERT_TRUE(env) << c.name;
    EXPECT_EQ(env->at("FROM_SHELL"), "yes") << c.name;
  }
}

TEST(ShellProbe, NushellIsNotProbed) {
  // The last part of the path decides, in either letter case and with or without .exe. The command
  // line differs: there NU is treated as an ordinary shell.
  for (const char* shell : {"/usr/bin/nu", "/opt/NU", "C:\\Tools\\Nu.exe"}) {
    log::Capture logs;
    EXPECT_FALSE(load_shell_env(shell, {}, FAST));
    EXPECT_TRUE(logs.contains("Skipping shell env probe for nushell")) << shell;
  }
}

class Launch : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, because the app is built on it.
  Runtime rt{2, 2};
  TempDir t;
  std::optional<App> app;

  // A fixture sidecar that records its arguments and environment.
  fs::path program_dir() {
    // The quote and the spaces in this name break the launch unless the program path is quoted for
    // the shell.
    auto dir = t.path() / "it's a dir";
    write_file(dir / "halvi-cli-x86_64-unknown-linux-gnu",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/sidecar-args\"\nenv > \"$HOME/sidecar-env\"\necho ready\n",
               FileMode::Executable);
    return dir;
  }
  void SetUp() override {
    AppPaths paths;
    paths.local_data_dir = paths.data_dir = t.path() / "local data";
    app.emplace("test.app", paths, rt);
  }
};

TEST_F(Launch, TheExactCommandLineAndEnvironment) {
  FakeShell shell(LISTING, "exit 1");
  // The probe's listing does not print this name, so finding it in the sidecar shows that the
  // host's and the shell's environments are merged.
  shell.env["FROM_HOST"] = "host";
  LaunchOptions options;
  options.host_env = shell.env;
  options.program_dir = program_dir();
  // No sources means no skills directory, which is why OSTRAPOD_CONFIG_DIR must be absent at the
  // end.
  options.skills_sources = std::vector<fs::path>{};
  options.probe = SURE;
  const std::string pid = std::to_string(::getpid());
  auto spawned = spawn_command(*app, server_args("127.0.0.1", 4096),
                               {{"OSTRAPOD_SERVER_USERNAME", "halvi"},
                                {"OSTRAPOD_SERVER_PASSWORD", "pass 'word'"},
                                {"HALVI_DESKTOP_PARENT_PID", pid}},
                               options);
  ASSERT_TRUE(spawned) << spawned.error();
  auto events = collect(rt, spawned->events);
  EXPECT_THAT(lines_of(events, Lines::Stdout), ElementsAre("ready"));
  EXPECT_EQ(termination(events), (TerminatedPayload{0, std::nullopt}));

  const std::string data = (t.path() / "local data").string() + "/";
  auto q = [](const std::string& v) { return shell_single_quote(v); };
  // The user name and password are not part of the command text; the check of sidecar-env below
  // shows that they arrive through the environment.
  const std::string expected_command = "HALVI_DESKTOP_PARENT_PID=" + q(pid) +
                                       " OSTRAPOD_CLIENT='desktop' OSTRAPOD_DISABLE_CHANNEL_DB='true'"
                                       " OSTRAPOD_DISABLE_HOME_CONFIG='true' OSTRAPOD_EXPERIMENTAL_FILEWATCHER='true'"
                                       " OSTRAPOD_EXPERIMENTAL_ICON_DISCOVERY='true' XDG_CACHE_HOME=" +
                                       q(data) + " XDG_CONFIG_HOME=" + q(data) + " XDG_DATA_HOME=" + q(data) +
                                       " XDG_STATE_HOME=" + q(data) + " " +
                                       q((t.path() / "it's a dir/halvi-cli-x86_64-unknown-linux-gnu").string()) +
                                       " --print-logs --log-level WARN serve --hostname 127.0.0.1 --port 4096";
  EXPECT_EQ(read_file(shell.home.path() / "launch-args"), "-l\n-c\n" + expected_command + "\n");
  // The shell has split the text after the program at its spaces, so the sidecar gets eight
  // separate arguments.
  EXPECT_EQ(read_file(shell.home.path() / "sidecar-args"),
            "--print-logs\n--log-level\nWARN\nserve\n--hostname\n127.0.0.1\n--port\n4096\n");

  auto env = read_file(shell.home.path() / "sidecar-env");
  for (const std::string& line : std::vector<std::string>{
           "OSTRAPOD_SERVER_PASSWORD=pass 'word'", "OSTRAPOD_SERVER_USERNAME=halvi", "FROM_SHELL=yes", "FROM_HOST=host",
           "XDG_DATA_HOME=" + data, "HALVI_DESKTOP_PARENT_PID=" + pid, "OSTRAPOD_CLIENT=desktop"})
    EXPECT_THAT(env, HasSubstr(line + "\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("OSTRAPOD_CONFIG_DIR")));
}

TEST_F(Launch, AMissingProgramShowsAsTheShellsComplaintAndItsExit) {
  FakeShell shell("exit 1", "exit 1");
  LaunchOptions options;
  options.host_env = shell.env;
  // This directory does not exist, so the lookup returns the plain name below it. The shell itself
  // starts, which makes the spawn a success; it then fails to find the program and exits with its
  // usual code for that, 127.
  options.program_dir = t.path() / "empty";
  options.skills_sources = std::vector<fs::path>{};
  options.probe = SURE;
  auto spawned = spawn_command(*app, "serve", {}, options);
  ASSERT_TRUE(spawned);
  auto events = collect(rt, spawned->events);
  EXPECT_EQ(termination(events), (TerminatedPayload{127, std::nullopt}));
  EXPECT_FALSE(lines_of(events, Lines::Stderr).empty());
}

TEST_F(Launch, AShellThatCannotStartFailsTheCall) {
  LaunchOptions options;
  // Here the shell is what is missing, so there is no process to send events and the error comes
  // back from the call itself.
  options.host_env = EnvMap{{"SHELL", (t.path() / "no-such-shell").string()}};
  options.program_dir = t.path();
  options.skills_sources = std::vector<fs::path>{};
  options.probe = SURE;
  auto spawned = spawn_command(*app, "serve", {}, options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvi::sidecar
