#include "project/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/os_error.hpp"
#include "base/process.hpp"
#include "project/text.hpp"

extern char** environ;

namespace halvi::project {
namespace {

// The sidecar's password is for the sidecar alone.
constexpr std::string_view WITHHELD_VARIABLES[] = {"OSTRAPOD_SERVER_PASSWORD"};

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      out_(other.out_),
      err_(other.err_),
      guard_(other.guard_),
      guard_fd_(other.guard_fd_),
      exit_(other.exit_) {
  other.pid_ = other.guard_ = -1;
  other.out_ = other.err_ = other.guard_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fd(out_);
    close_fd(err_);
    release_guard();
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    guard_ = other.guard_;
    guard_fd_ = other.guard_fd_;
    exit_ = other.exit_;
    other.pid_ = other.guard_ = -1;
    other.out_ = other.err_ = other.guard_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  close_fd(err_);
  release_guard();
}

void ChildProcess::release_guard() {
  if (guard_fd_ >= 0) {
    // A word first tells the guard the group is gone: it must not signal a
    // group whose id may be reused by then.
    (void)try_wait();
    if (exit_ && !process_group_alive(pid_)) {
      char bye = 0;
      ssize_t n;
      do {
        n = ::write(guard_fd_, &bye, 1);
      } while (n < 0 && errno == EINTR);
    }
    close_fd(guard_fd_);
  }
  if (guard_ > 0) {
    pid_t r;
    do {
      r = ::waitpid(guard_, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    (void)try_wait();  // a leader the guard ended is reaped here
  }
  guard_ = -1;
}

pid_t start_group_guard(pid_t pgid, int& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // The host has many threads: from here on only async-signal-safe calls.
    // Nothing of the host's stays open here, above all no other guard's
    // write end, which would hide the host's end from that guard.
    if (::dup2(fds[0], 3) < 0) ::_exit(1);
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    ::close(0);
    ::close(1);
    ::close(2);
    // Out of the host's group: a Ctrl-C at the terminal is for the host,
    // which then stops the project itself.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char c;
    ssize_t n;
    do {
      n = ::read(3, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);  // stood down
    ::kill(-pgid, SIGTERM);
    struct timespec step = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 100; ++i) {
      if (::kill(-pgid, 0) != 0) ::_exit(0);
      ::nanosleep(&step, nullptr);
    }
    ::kill(-pgid, SIGKILL);
    ::_exit(0);
  }
  ::close(fds[0]);
  write_end = fds[1];
  return pid;
}

int ChildProcess::take_stdout() { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_, -1); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (pid_ < 0) return fail("no process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_text());
  if (r == 0) return std::optional<ExitStatus>();
  exit_ = from_wait_status(status);
  return exit_;
}

ExitStatus ChildProcess::wait() {
  if (exit_ || pid_ < 0) return exit_.value_or(ExitStatus{});
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_ = r == pid_ ? from_wait_status(status) : ExitStatus{};
  return *exit_;
}

void ChildProcess::end_group(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  using clock = std::chrono::steady_clock;
  constexpr auto step = std::chrono::milliseconds(10);
  auto gone = [&] {
    (void)try_wait();
    return exit_.has_value() && !process_group_alive(pid_);
  };
  ::kill(-pid_, SIGTERM);
  for (auto deadline = clock::now() + grace; clock::now() < deadline; std::this_thread::sleep_for(step))
    if (gone()) return;
  ::kill(-pid_, SIGKILL);
  wait();
  // Killed processes go at once; the bound only guards against one stuck in the kernel.
  for (auto deadline = clock::now() + std::chrono::seconds(2); clock::now() < deadline;
       std::this_thread::sleep_for(step))
    if (!process_group_alive(pid_)) return;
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
  int out = started->stdout_pipe.release(), err = started->stderr_pipe.release();
  int guard_fd = -1;
  pid_t guard = start_group_guard(pid, guard_fd);
  if (guard < 0) {
    // Unguarded it could outlive the host: it does not run at all.
    int e = errno;
    ChildProcess child(pid, out, err);
    child.end_group(std::chrono::milliseconds(0));
    return failed(e);
  }
  return ChildProcess(pid, out, err, guard, guard_fd);
}

}  // namespace halvi::project
