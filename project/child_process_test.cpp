#include "project/child_process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/listeners.hpp"
#include "base/testing/wait.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {

using namespace std::chrono_literals;

// A dev command that leaves a grandchild behind in its group, and one that
// also shrugs off SIGTERM.
constexpr const char* WITH_GRANDCHILD = "sleep 300 & sleep 300";
constexpr const char* IGNORING_TERM = "trap '' TERM; sleep 300 & sleep 300";

bool gone_within(pid_t pgid, std::chrono::milliseconds limit) {
  return halvi::testing::wait_until([&] { return !process_group_alive(pgid); }, limit);
}

// The shell has forked its background grandchild.
bool grandchild_started(pid_t pgid) {
  return halvi::testing::wait_until([&] { return group_members(pgid).size() >= 2; });
}

// A stand-in host in a forked child starts the project and ends the way the
// case says, without stopping it; the project's group must still go.
TEST(GroupGuard, TheProjectDiesWithTheHostHoweverItEnds) {
  struct Case {
    const char* name;
    const char* command;
    void (*end)();
  };
  std::vector<Case> cases = {
      {"SIGKILL", WITH_GRANDCHILD, [] { ::kill(::getpid(), SIGKILL); }},
      {"crash", WITH_GRANDCHILD, [] { ::abort(); }},
      {"exit without a stop", WITH_GRANDCHILD, [] { ::_exit(0); }},
      {"SIGKILL, project ignores SIGTERM", IGNORING_TERM, [] { ::kill(::getpid(), SIGKILL); }},
  };
  testing::TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);
  for (const auto& c : cases) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::close(report[0]);
      auto child = spawn_project_process(dir.path().string(), c.command, ShellForm::AsIs);
      pid_t pgid = child ? child->pid() : -1;
      (void)!::write(report[1], &pgid, sizeof pgid);
      if (pgid > 0) grandchild_started(pgid);
      c.end();
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t pgid = -1;
    ASSERT_EQ(::read(report[0], &pgid, sizeof pgid), static_cast<ssize_t>(sizeof pgid)) << c.name;
    ::close(report[0]);
    ASSERT_GT(pgid, 0) << c.name;
    ::waitpid(host, nullptr, 0);
    EXPECT_TRUE(gone_within(pgid, 5s)) << c.name;
    if (process_group_alive(pgid)) ::kill(-pgid, SIGKILL);
  }
}

TEST(GroupGuard, OwnerEndsTheGroupOrTheGuardDoes) {
  testing::TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);

  // Stopped by its owner: the guard stands down and is reaped with it.
  pid_t pgid;
  {
    auto child = spawn_project_process(dir.path().string(), WITH_GRANDCHILD, ShellForm::AsIs);
    ASSERT_TRUE(child) << child.error();
    pgid = child->pid();
    // The guard is outside the project's group: ending that group leaves it.
    child->end_group(2s);
    EXPECT_FALSE(process_group_alive(pgid));
  }

  // Dropped while running: the guard ends the group.
  {
    auto child = spawn_project_process(dir.path().string(), WITH_GRANDCHILD, ShellForm::AsIs);
    ASSERT_TRUE(child) << child.error();
    pgid = child->pid();
    ASSERT_TRUE(grandchild_started(pgid));
    child = fail("dropped");
  }
  EXPECT_FALSE(process_group_alive(pgid));
  // The ended leader was reaped too, not left a zombie.
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The leader's state letter in /proc ('Z' for an unreaped zombie), 0 when gone.
char state_of(pid_t pid) {
  auto stat = read_process_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat ? stat->state : 0;
}

// Whether a live guard watches group `pgid`.
bool guarded(pid_t pgid) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(e.path() / "cmdline");
    std::string program, id;
    if (!std::getline(cmdline, program, '\0') || !std::getline(cmdline, id, '\0')) continue;
    auto stat = read_process_stat((e.path() / "stat").string());
    if (program.ends_with("/halvi-guard") && id == std::to_string(pgid) && stat && stat->state != 'Z') return true;
  }
  return false;
}

TEST(EndGroup, AnEndedLeaderHoldsItsGroupsIdUntilTheGroupIsGone) {
  testing::TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);
  auto child = spawn_project_process(dir.path().string(), "sleep 300 & exit 3", ShellForm::AsIs);
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> exit;
  ASSERT_TRUE(halvi::testing::wait_until([&] { return (exit = child->try_wait().value()).has_value(); }));
  EXPECT_EQ(exit->code, 3);
  // Its end is known, yet it stays unreaped while the background sleep lives.
  EXPECT_EQ(state_of(child->pid()), 'Z');
  EXPECT_TRUE(process_group_alive(child->pid()));
  EXPECT_TRUE(guarded(child->pid()));
  child->end_group(2s);
  EXPECT_FALSE(process_group_alive(child->pid()));
  EXPECT_EQ(state_of(child->pid()), 0);
  // Reaped, the id is free for others: its guard has stood down already,
  // while the child is still held.
  EXPECT_FALSE(guarded(child->pid()));
}

// Inside a user and pid namespace of its own (pid 1 there, /proc its own):
// a leader ends alone and is reaped, its id goes to the next process, which
// leads a group of that id; ending the old child must not reach it.
int reused_id_case() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
    return 77;
  SpawnOptions leader_options{{"/bin/sh", "-c", "exit 0"}, current_environment()};
  leader_options.new_session = true;
  leader_options.stdout_mode = leader_options.stderr_mode = Output::Null;
  auto leader = start_process(leader_options);
  if (!leader) return 90;
  ChildProcess child(leader->pid, UniqueFd(), UniqueFd());
  child.wait();
  if (::waitpid(leader->pid, nullptr, WNOHANG) != -1) return 91;  // it was reaped
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << leader->pid - 1;
    if (!last.flush()) return 77;
  }
  // Blocks SIGTERM, so a signal sent to it stays visible as pending.
  SpawnOptions other{{"python3", "-c",
                      "import signal, sys, time\n"
                      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
                      "print('ready', flush=True)\ntime.sleep(60)"},
                     current_environment()};
  other.new_session = true;
  other.nonblocking_pipes = false;
  auto victim = start_process(other);
  if (!victim) return 92;
  if (victim->pid != leader->pid) return 93;
  char c;
  while (::read(victim->stdout_pipe.get(), &c, 1) == 1 && c != '\n') {
  }
  child.end_group(100ms);
  std::ifstream status("/proc/" + std::to_string(victim->pid) + "/status");
  std::string line, state, pending;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) state = line;
    if (line.starts_with("ShdPnd:")) pending = line;
  }
  // Neither SIGTERM (bit 15) nor SIGKILL (bit 9) was sent, and it lives.
  unsigned long long bits = pending.empty() ? ~0ULL : std::stoull(pending.substr(7), nullptr, 16);
  bool untouched = !state.empty() && state.find('Z') == std::string::npos && (bits & ((1ULL << 14) | (1ULL << 8))) == 0;
  ::kill(victim->pid, SIGKILL);
  ::waitpid(victim->pid, nullptr, 0);
  return untouched ? 0 : 1;
}

TEST(EndGroup, AReapedLeadersIdIsNotSignalledWhenAnotherGroupHasIt) {
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.flush();
      return out.good();
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    pid_t init = ::fork();
    if (init < 0) ::_exit(77);
    if (init == 0) ::_exit(reused_id_case());
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and pid namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other group was signalled; 9x: the case could not be set up";
}

}  // namespace
}  // namespace halvi::project
