#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace halvi {

EnvMap current_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace {
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}
}  // namespace

Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("no program given");
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);

  SpawnedProcess out;
  UniqueFd out_w, err_w;
  auto wire = [&](Output mode, int target, UniqueFd& read_end, UniqueFd& write_end) -> Result<void> {
    if (mode == Output::null) {
      posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
      return {};
    }
    auto p = TRY(make_pipe());
    read_end = std::move(p.first);
    write_end = std::move(p.second);
    // dup2 clears close-on-exec on the target only.
    posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), target);
    return {};
  };
  TRY(wire(options.stdout_mode, 1, out.stdout_pipe, out_w));
  TRY(wire(options.stderr_mode, 2, out.stderr_pipe, err_w));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  // The child starts with default signal handling and an empty mask,
  // whatever the host has blocked or ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(options.env.size());
  for (auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = options.argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data())
               : posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(std::strerror(rc));
  out.pid = pid;
  for (auto* fd : {&out.stdout_pipe, &out.stderr_pipe})
    if (*fd) fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  return out;
}

bool Finished::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<Finished> run_to_end(SpawnOptions options) {
  options.stdout_mode = options.stderr_mode = Output::pipe;
  auto child = TRY(spawn_process(options));
  Finished done;
  // Both pipes are drained together, so neither can fill up and stall the child.
  pollfd fds[2] = {{child.stdout_pipe.get(), POLLIN, 0}, {child.stderr_pipe.get(), POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  while (::waitpid(child.pid, &done.status, 0) == -1) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return done;
}

bool process_group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) == -1 && errno == ESRCH) return false;
  // Members may be zombies nobody has reaped yet; they hold no resources.
  DIR* dir = opendir("/proc");
  if (!dir) return true;
  bool alive = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  closedir(dir);
  return alive;
}

}  // namespace halvi
