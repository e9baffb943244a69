#include "base/group_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"

namespace halvi {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;

const fs::path GUARD = fs::path(HALVI_BINARY_DIR) / "host" / GROUP_GUARD_PROGRAM;

char process_state(pid_t pid) {
  auto stat = read_process_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat ? stat->state : '?';
}

size_t group_size(pid_t pgid) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    auto stat = read_process_stat(e.path() / "stat");
    if (stat && stat->pgrp == pgid && stat->state != 'Z') ++n;
  }
  return n;
}

// A group of its own whose members shrug off SIGTERM, so only SIGKILL ends it.
// It is handed over once all `members` run: the background one is forked
// after the trap, so a loaded machine cannot signal the shell before it.
SpawnedProcess start_group(const char* script = "trap '' TERM; sleep 300 & sleep 300", size_t members = 3) {
  SpawnOptions options{{"/bin/sh", "-c", script}, current_environment()};
  options.new_process_group = true;
  options.stdout_mode = options.stderr_mode = Output::Null;
  auto started = start_process(options);
  EXPECT_TRUE(started);
  EXPECT_TRUE(testing::wait_until([&] { return group_size(started->pid) >= members; }));
  return std::move(*started);
}

void end_and_reap(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  ::waitpid(pgid, nullptr, 0);
}

TEST(GroupGuard, StandsDownOrEndsTheGroupAsTheHostSays) {
  // Told the group is gone, it signals nothing.
  auto kept = start_group();
  {
    auto guard = GroupGuard::start(GUARD, kept.pid);
    ASSERT_TRUE(guard) << guard.error();
    guard->stand_down();
  }
  EXPECT_TRUE(process_group_alive(kept.pid));
  end_and_reap(kept.pid);

  // Left alone (the host's end looks the same), it ends the group, SIGKILL
  // for what ignores SIGTERM.
  auto ended = start_group();
  {
    auto guard = GroupGuard::start(GUARD, ended.pid);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(guard->release());
  }
  // The guard ends as its SIGKILL goes out; the members die a moment later.
  // Then the unreaped leader is a zombie, and nothing else of the group lives.
  EXPECT_TRUE(testing::wait_until([&] { return !process_group_alive(ended.pid); }));
  int status = 0;
  ASSERT_EQ(::waitpid(ended.pid, &status, WNOHANG), ended.pid);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(GroupGuard, HoldsNothingOfTheHostsButItsPipe) {
  auto group = start_group("sleep 300", 1);
  // A descriptor the host leaves inheritable, and a secret in its environment.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ::setenv("OSTRAPOD_SERVER_PASSWORD", "host-secret", 1);
  auto guard = GroupGuard::start(GUARD, group.pid);
  ::unsetenv("OSTRAPOD_SERVER_PASSWORD");
  ::close(leaked);
  ASSERT_TRUE(guard) << guard.error();
  const fs::path proc = "/proc/" + std::to_string(guard->pid());
  // Its own name, so a kill by the host's name leaves it.
  EXPECT_TRUE(testing::wait_until([&] { return file_text(proc / "comm") == "halvi-guard\n"; }))
      << file_text(proc / "comm");
  auto open_fds = [&] {
    std::vector<int> fds;
    for (auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(std::stoi(e.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  // Its one sleep is the read of its pipe, so once asleep the loader is done;
  // between two libraries it holds no descriptor either, which a bare wait for
  // the set below would take for the end.
  ASSERT_TRUE(testing::wait_until([&] { return process_state(guard->pid()) == 'S'; }));
  EXPECT_EQ(open_fds(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2"), "/dev/null");
  EXPECT_TRUE(fs::read_symlink(proc / "fd" / "3").string().starts_with("pipe:"));
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), "/");
  EXPECT_EQ(file_text(proc / "environ"), "");
  // A session of its own: no terminal's signal for the host reaches it.
  EXPECT_EQ(::getsid(guard->pid()), guard->pid());

  guard->stand_down();
  end_and_reap(group.pid);
}

TEST(GroupGuard, RefusesWhatItCannotGuardWithoutSignalling) {
  // Run by hand: descriptor 3 no pipe to read, or an id that is no group's.
  auto group = start_group("sleep 300", 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_pipe;
  };
  const std::string id = std::to_string(group.pid);
  const std::vector<Case> cases = {
      {"descriptor 3 not readable", {id}, false},
      {"no id", {}, true},
      {"every process (-1)", {"-1"}, true},
      {"init's group", {"1"}, true},
      {"the caller's group (0)", {"0"}, true},
      {"not a number", {id + "x"}, true},
      {"two ids", {id, id}, true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    SpawnOptions options{{GUARD.string()}, EnvMap{}};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.new_process_group = true;
    options.stdout_mode = options.stderr_mode = Output::Null;
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int unreadable = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 10);
    ::close(null_fd);
    options.pass_fds = {c.with_pipe ? read_end : unreadable};
    auto guard = start_process(options);
    ::close(unreadable);
    ASSERT_TRUE(guard) << c.name;
    ::close(fds[1]);  // the end of the "host"
    ::close(read_end);
    auto status = wait_for_exit(guard->pid);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), 2) << c.name;
    EXPECT_TRUE(process_group_alive(group.pid)) << c.name;
  }
  end_and_reap(group.pid);
}

}  // namespace
}  // namespace halvi
