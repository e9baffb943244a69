/*
 * These tests run real child processes and read real stat files to pin down what the process
 * functions report. Shell scripts, a planted tool and a long sleep serve as children, and their
 * output, error numbers, process ids and wait statuses are compared with fixed expectations. Where
 * files are needed, a temporary directory holds them for one test.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {
namespace fs = std::filesystem;

TEST(Spawn, ChildGetsOnlyTheGivenEnvironmentAndDirectory) {
  testing::TempDir dir;
  // The "-" form prints "unset" only for a variable that does not exist, so a HOME leaking in from
  // the host would change the output.
  SpawnOptions options{{"/bin/sh", "-c", "pwd; echo \"${ONLY-unset} ${HOME-unset}\""}, {{"ONLY", "given"}}};
  options.directory = dir.path();
  auto done = run_to_end(options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->succeeded());
  // The temporary path may run through a symlink, while pwd, with no PWD inherited, reports the
  // resolved directory.
  EXPECT_EQ(done->out, fs::canonical(dir.path()).string() + "\ngiven unset\n");
}

TEST(Spawn, ProgramIsFoundOnTheChildsPathSkippingRelativeEntries) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  const fs::path planted = dir.path() / "bin" / "planted-tool";
  std::ofstream(planted) << "#!/bin/sh\necho planted\n";
  fs::permissions(planted, fs::perms::owner_all);

  // A relative entry would resolve inside the child's directory.
  SpawnOptions relative{{"planted-tool"}, {{"PATH", "bin:."}}};
  // With this working directory "bin" would lead to the planted tool, so ENOENT shows that the
  // entry was skipped rather than searched in vain.
  relative.directory = dir.path();
  auto refused = start_process(relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ENOENT);

  auto found = run_to_end({{"planted-tool"}, {{"PATH", "/nonexistent:" + (dir.path() / "bin").string()}}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "planted\n");
}

TEST(Spawn, FailuresCarryTheErrorNumber) {
  auto empty = start_process({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), EINVAL);
  auto missing = spawn_process({.argv = {"/nonexistent/program"}, .env = current_environment()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_dir = SpawnOptions{.argv = {"/bin/true"}, .env = current_environment()};
  bad_dir.directory = "/nonexistent/dir";
  EXPECT_FALSE(start_process(bad_dir));
}

TEST(Spawn, OwnSessionLeadsItsOwnGroupAndTheGroupIsSeenGone) {
  SpawnOptions options{{"/bin/sleep", "30"}, current_environment()};
  options.new_session = true;
  auto child = start_process(options);
  ASSERT_TRUE(child);
  // A session leader's process id is also its group id and session id, which lets the child's pid
  // stand for the group below.
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_EQ(::getsid(child->pid), child->pid);
  EXPECT_TRUE(process_group_alive(child->pid));
  ::kill(child->pid, SIGKILL);
  // SIGKILL takes effect asynchronously; reaping the child first makes sure it is gone before the
  // group is asked about again.
  EXPECT_TRUE(wait_for_exit(child->pid));
  EXPECT_FALSE(process_group_alive(child->pid));
}

// Both ways of hearing of an end say the same: waitid on the unreaped child,
// then waitpid's status as it reaps it.
TEST(ExitStatus, DecodedAlikeFromWaitidAndWaitpid) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, {}, false}},
      {"exit 3", {3, {}, false}},
      {"kill -KILL $$", {{}, SIGKILL, false}},
      {"kill -TERM $$", {{}, SIGTERM, false}},
  };
  for (const auto& c : cases) {
    auto child = start_process({.argv = {"/bin/sh", "-c", c.script},
                                .env = current_environment(),
                                .stdout_mode = Output::Null,
                                .stderr_mode = Output::Null});
    ASSERT_TRUE(child) << c.script;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable. Without it this call would reap the child and
    // wait_for_exit would find nothing to collect.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0) << c.script;
    EXPECT_EQ(from_wait_status(info), c.expected) << c.script;
    auto status = wait_for_exit(child->pid);
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(from_wait_status(*status), c.expected) << c.script;
    // For a child ended by a signal the code is empty, and an empty optional never equals 0, so
    // success is expected for "exit 0" alone.
    EXPECT_EQ(from_wait_status(*status).succeeded(), c.expected.code == 0) << c.script;
  }
  // Nobody left to wait for is an error, not a hang or a made-up status.
  auto none = wait_for_exit(::getpid() + 1000000);
  EXPECT_FALSE(none);
}

TEST(ProcessGroupAlive, NoGroupHasAnIdOfZeroOrBelow) {
  // kill(0) / kill(-1) would ask about our own group and everyone.
  for (pid_t id : {0, -1, -2}) EXPECT_FALSE(process_group_alive(id)) << id;
}

// A stat file that cannot be read to its end (a process ending meanwhile
// gives ESRCH; a directory gives EISDIR) is no answer, never an exception.
TEST(ProcessStat, ParsesOrSaysNothing) {
  testing::TempDir dir;
  auto fixture = [&](const char* name, const char* text) {
    auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << text;
    return path.string();
  };
  auto own = read_process_stat("/proc/self/stat");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pgrp, ::getpgrp());
  EXPECT_EQ(own->state, 'R');

  // The name here is "a) b (c)", with spaces and parentheses of its own. Only the last ")" ends
  // it, leaving S, 7, 8 and 9 as the fields.
  auto odd = read_process_stat(fixture("odd", "42 (a) b (c)) S 7 8 9 0 0\n"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->state, 'S');
  EXPECT_EQ(odd->ppid, 7);
  EXPECT_EQ(odd->pgrp, 8);
  EXPECT_EQ(odd->session, 9);

  // In turn: a directory, an absent file, a line that stops after the parent id, and one without
  // parentheses around the name.
  for (const auto& path : {dir.path().string(), (dir.path() / "missing").string(), fixture("cut", "42 (x) S 7"),
                           fixture("nameless", "42 x S 7 8 9")})
    EXPECT_FALSE(read_process_stat(path)) << path;
}

}  // namespace
}  // namespace halvi
