#include "project/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.hpp"
#include "base/process.hpp"
#include "platform/program_files.hpp"
#include "project/text.hpp"

extern char** environ;

namespace halvi::project {
namespace {

// The sidecar's password is for the sidecar alone.
constexpr std::string_view WITHHELD_VARIABLES[] = {"OSTRAPOD_SERVER_PASSWORD"};

}  // namespace

RuntimeShell runtime_shell_from(const char* shell_env) {
  std::string program = "/bin/sh";
  if (shell_env) {
    std::string_view value(shell_env);
    if (is_valid_utf8(value) && !trim_unicode(value).empty()) program = std::string(value);
  }
  auto slash = program.rfind('/');
  std::string name = ascii_lower(slash == std::string::npos ? program : program.substr(slash + 1));
  return {program, {name == "zsh" ? "-lic" : "-lc"}};
}

RuntimeShell runtime_shell() { return runtime_shell_from(::getenv("SHELL")); }

bool is_simple_command(std::string_view command) {
  bool first = true, any = false;
  std::size_t i = 0;
  while (i < command.size()) {
    char c = command[i];
    if (c == ' ' || c == '\t') {
      if (any) first = false;
      ++i;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '+' ||
              c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '_' || c == '-';
    if (!ok || (first && c == '=')) return false;
    any = true;
    ++i;
  }
  return any;
}

ChildProcess::~ChildProcess() {
  out_.reset();
  err_.reset();
}

ChildProcess::Leader::Leader(Leader&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::move(other.guard_)),
      exit_(other.exit_),
      reaped_(other.reaped_) {}

ChildProcess::Leader& ChildProcess::Leader::operator=(Leader&& other) noexcept {
  if (this != &other) {
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    guard_ = std::move(other.guard_);
    exit_ = other.exit_;
    reaped_ = other.reaped_;
  }
  return *this;
}

void ChildProcess::Leader::let_go() {
  if (pid_ < 0) return;
  (void)try_wait();
  if (reaped_) {
    guard_.stand_down();  // done already when it was reaped here
  } else if (guard_.release()) {
    // The guard ended what was left (SIGKILL at the latest): the leader is
    // gone or going, and nobody signals its id after this.
    wait();
  } else {
    (void)try_wait();
  }
  if (exit_ && !reaped_) {
    (void)wait_for_exit(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

void ChildProcess::Leader::reap_if_group_gone() {
  if (reaped_ || !exit_ || process_group_alive(pid_)) return;
  (void)wait_for_exit(pid_);
  reaped_ = true;
  // From here on the id may become another group's: the guard hears so at
  // once, not when this object goes.
  guard_.stand_down();
}

Result<std::optional<ExitStatus>> ChildProcess::Leader::try_wait() {
  if (!exit_) {
    if (pid_ < 0) return fail("no process");
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(errno_text());
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    exit_ = from_wait_status(info);
  }
  reap_if_group_gone();
  return exit_;
}

ExitStatus ChildProcess::Leader::wait() {
  if (pid_ < 0) return exit_.value_or(ExitStatus{});
  if (!exit_) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Not ours to wait for (reaped elsewhere): nothing holds its id.
      reaped_ = true;
      guard_.stand_down();
      exit_ = ExitStatus{};
      return *exit_;
    }
    exit_ = from_wait_status(info);
  }
  reap_if_group_gone();
  return *exit_;
}

void ChildProcess::Leader::end_group(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  using Clock = std::chrono::steady_clock;
  constexpr auto STEP = std::chrono::milliseconds(10);
  auto gone = [&] {
    (void)try_wait();
    return reaped_;
  };
  // Reaped means the group was empty then, and an empty group cannot gain
  // members: the id may name someone else's group by now. Otherwise the
  // unreaped leader holds the id, so the signals reach only its group.
  if (gone()) return;
  ::kill(-pid_, SIGTERM);
  for (auto deadline = Clock::now() + grace; Clock::now() < deadline; std::this_thread::sleep_for(STEP))
    if (gone()) return;
  ::kill(-pid_, SIGKILL);
  wait();
  // Killed processes go at once; the bound only guards against one stuck in the kernel.
  for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;
       std::this_thread::sleep_for(STEP))
    if (gone()) return;
}

std::vector<std::string> project_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool withheld = false;
    for (auto w : WITHHELD_VARIABLES) withheld = withheld || name == w;
    if (!withheld) out.emplace_back(entry);
  }
  return out;
}

Result<ChildProcess> spawn_project_process(const std::string& working_directory, const std::string& command,
                                           ShellForm form) {
  auto failed = [](int err) { return fail("启动失败：" + os_error(err)); };
  RuntimeShell shell = runtime_shell();
  SpawnOptions options{{shell.program, shell.args.at(0), form == ShellForm::Exec ? "exec " + command : command},
                       environment_from_entries(project_environment())};
  // A session of its own: the process and everything it starts form one
  // group that a stop can end as a whole.
  options.new_session = true;
  options.directory = working_directory;
  options.nonblocking_pipes = false;
  auto started = start_process(options);
  if (!started) return failed(started.error());
  pid_t pid = started->pid;
  // The leader is not reaped before the guard starts, so the id it is given
  // is this group's.
  auto program = group_guard_program();
  std::expected<GroupGuard, int> guard = std::unexpected(ENOENT);
  if (program) guard = GroupGuard::start(*program, pid);
  if (!guard) {
    // Unguarded it could outlive the host: it does not run at all.
    ChildProcess child(pid, std::move(started->stdout_pipe), std::move(started->stderr_pipe));
    child.end_group(std::chrono::milliseconds(0));
    return failed(guard.error());
  }
  return ChildProcess(pid, std::move(started->stdout_pipe), std::move(started->stderr_pipe), std::move(*guard));
}

}  // namespace halvi::project
