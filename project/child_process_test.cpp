#include "project/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "project/test_support.hpp"

namespace halvi::project {
namespace {

using namespace std::chrono_literals;

// A dev command that leaves a grandchild behind in its group, and one that
// also shrugs off SIGTERM.
constexpr const char* WITH_GRANDCHILD = "sleep 300 & sleep 300";
constexpr const char* IGNORING_TERM = "trap '' TERM; sleep 300 & sleep 300";

bool gone_within(pid_t pgid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    if (!process_group_alive(pgid)) return true;
  return !process_group_alive(pgid);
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
      std::this_thread::sleep_for(200ms);  // the shell has started its grandchild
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
    std::this_thread::sleep_for(200ms);
    auto started = std::chrono::steady_clock::now();
    child = fail("dropped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  EXPECT_FALSE(process_group_alive(pgid));
  // The ended leader was reaped too, not left a zombie.
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace halvi::project
