#pragma once
// A project process started through the user's login shell in a session and
// process group of its own, so that stopping it ends everything it started.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/group_guard.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace halvi::project {

struct RuntimeShell {
  std::string program;
  std::vector<std::string> args;  // exactly one: "-lc" or "-lic"

  bool operator==(const RuntimeShell&) const = default;
};

// $SHELL when set to something other than blanks (used as set), else
// "/bin/sh"; zsh gets a login and interactive shell.
RuntimeShell runtime_shell_from(const char* shell_env);
RuntimeShell runtime_shell();

// How the command text reaches the shell.
enum class ShellForm {
  Exec,  // "exec " + command: the shell becomes the project's program
  AsIs,  // the user's own shell text (compound commands, assignments)
};

// A configured command runs with "exec " only when it is one plain command:
// words of [A-Za-z0-9@+=:,./_-] and a first word without "=".
bool is_simple_command(std::string_view command);

class ChildProcess {
 public:
  ChildProcess() = default;
  // With the guard of its group, if any (see spawn_project_process).
  ChildProcess(pid_t pid, UniqueFd stdout_pipe, UniqueFd stderr_pipe, GroupGuard guard = {})
      : out_(std::move(stdout_pipe)), err_(std::move(stderr_pipe)), leader_(pid, std::move(guard)) {}
  // A process replaced by another is ended as at its owner's end: the pipes
  // go first, then the leader.
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  // Closes the pipes left, then lets the leader go (see Leader).
  ~ChildProcess();

  pid_t pid() const { return leader_.pid(); }
  // The read ends of the pipes, handed over once (empty afterwards).
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Non-blocking: none while the process runs. An ended leader is reaped
  // only once nothing of its group lives: until then it holds the group's
  // id, which no other group can take while it is there.
  Result<std::optional<ExitStatus>> try_wait() { return leader_.try_wait(); }
  // Blocks until the process has ended.
  ExitStatus wait() { return leader_.wait(); }
  // SIGTERM to the whole process group, SIGKILL after `grace`, then waits
  // for the process and (bounded) for every member of its group to go. A
  // group found empty when its leader was reaped is not signalled.
  void end_group(std::chrono::milliseconds grace) { leader_.end_group(grace); }

 private:
  // The group's leader and its guard. When it goes, the guard stands down
  // if the group is gone; otherwise it ends the group, and this waits for it.
  class Leader {
   public:
    Leader() = default;
    Leader(pid_t pid, GroupGuard guard) : pid_(pid), guard_(std::move(guard)) {}
    Leader(Leader&& other) noexcept;
    Leader& operator=(Leader&& other) noexcept;
    ~Leader() { let_go(); }

    pid_t pid() const { return pid_; }
    Result<std::optional<ExitStatus>> try_wait();
    ExitStatus wait();
    void end_group(std::chrono::milliseconds grace);

   private:
    void let_go();
    void reap_if_group_gone();

    pid_t pid_ = -1;
    GroupGuard guard_;
    std::optional<ExitStatus> exit_;
    bool reaped_ = false;
  };

  // Declared before the leader: a move assignment closes the old pipes first.
  UniqueFd out_;
  UniqueFd err_;
  Leader leader_;
};

// The host's environment without the sidecar's credentials.
std::vector<std::string> project_environment();

// Starts `command` through the login shell in `working_directory`, standard
// input from /dev/null, output on two pipes, its group under a guard so it
// cannot outlive the host. Error "启动失败：" + cause.
Result<ChildProcess> spawn_project_process(const std::string& working_directory, const std::string& command,
                                           ShellForm form = ShellForm::Exec);

}  // namespace halvi::project
