#include "project/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "project/text.hpp"

extern char** environ;

namespace halvi::project {
namespace {

// The sidecar's password is for the sidecar alone.
constexpr std::string_view WITHHELD_VARIABLES[] = {"OSTRAPOD_SERVER_PASSWORD"};

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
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
    : pid_(other.pid_), out_(other.out_), err_(other.err_), exit_(other.exit_) {
  other.pid_ = -1;
  other.out_ = other.err_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fd(out_);
    close_fd(err_);
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    exit_ = other.exit_;
    other.pid_ = -1;
    other.out_ = other.err_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  close_fd(err_);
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
  if (r < 0) return fail(std::strerror(errno));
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
  for (auto deadline = clock::now() + std::chrono::seconds(2); clock::now() < deadline; std::this_thread::sleep_for(step))
    if (!process_group_alive(pid_)) return;
}

bool process_group_alive(pid_t pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // Members may linger as zombies until their new parent reaps them: only
  // live ones count.
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool alive = false;
  while (auto* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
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
  auto failed = [](int err) { return fail(std::string("启动失败：") + std::strerror(err)); };
  RuntimeShell shell = runtime_shell();
  std::vector<std::string> argv_text = {shell.program, shell.args.at(0),
                                        form == ShellForm::Exec ? "exec " + command : command};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = project_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return failed(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: the process and everything it starts form one
  // group that a stop can end as a whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, shell.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return failed(rc);
  }
  return ChildProcess(pid, out[0], err[0]);
}

}  // namespace halvi::project
