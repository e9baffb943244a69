/*
 * Starts child processes with posix_spawn, collects their output and exit status, and reads
 * process states from /proc. start_process does the work and reports an errno value, spawn_process
 * turns that into text, and run_to_end goes on to read both pipes to their end and then reaps the
 * child. That order matters: a child blocks once it has filled a pipe that nobody reads, and so
 * would not exit. Callers of the two start functions get a running child and have to wait for it
 * themselves, or it stays a zombie after it ends.
 */
#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.hpp"

extern char** environ;

namespace halvi {

EnvMap current_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry needs a name before its "=". The split is at the first one, so "A=b=c" gives A the
    // value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

EnvMap environment_from_entries(const std::vector<std::string>& entries) {
  EnvMap env;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

namespace {
// Ties both spawn structures to a scope, so the early returns of start_process release them too.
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

// Finds a program on the environment's PATH the way execvp does, except
// that empty and relative entries are skipped: they would resolve inside the
// child's working directory, where anyone could have planted the program.
std::expected<std::string, int> find_program(const std::string& name, const EnvMap& env) {
  // A name with a slash is a path and skips the search; whether it can be run shows only at the
  // spawn.
  if (name.find('/') != std::string::npos) return name;
  std::string search;
  if (auto path = env.find("PATH"); path != env.end()) {
    search = path->second;
  } else {
    char buf[256];
    // confstr returns the size it needs, terminator included, so a larger result than the buffer
    // means the text was cut, and 0 means there is none.
    std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    search = n > 0 && n <= sizeof buf ? std::string(buf) : "/bin:/usr/bin";
  }
  int error = ENOENT;
  std::size_t start = 0;
  // `start` ends one past the size: for "/bin" it goes from 0 to 5, and 5 <= 4 stops the loop.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on, but if nothing better turns up, the caller learns that a file was there
    // and could not be executed.
    error = EACCES;
  }
  return std::unexpected(error);
}
}  // namespace

std::expected<SpawnedProcess, int> start_process(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(EINVAL);
  auto program = find_program(options.argv[0], options.env);
  if (!program) return std::unexpected(program.error());

  SpawnActions sa;
  // The child carries out these actions in the order they are added. Its standard input is at end
  // of file from the start.
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  SpawnedProcess out;
  // The parent's write ends close when this function returns. If they stayed open, a reader would
  // not see end of file after the child exits.
  UniqueFd out_w, err_w;
  auto wire = [&](Output mode, int target, UniqueFd& read_end, UniqueFd& write_end) -> int {
    if (mode == Output::Inherit) return 0;
    if (mode == Output::Null) {
      posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
      return 0;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // dup2 clears close-on-exec on the target only.
    posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), target);
    return 0;
  };
  if (int e = wire(options.stdout_mode, 1, out.stdout_pipe, out_w)) return std::unexpected(e);
  if (int e = wire(options.stderr_mode, 2, out.stderr_pipe, err_w)) return std::unexpected(e);
  // Runs before the program is executed, so a relative path containing a slash is resolved in the
  // new directory.
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.directory.c_str());
  if (!options.pass_fds.empty()) {
    int next = 3;
    for (int fd : options.pass_fds) {
      // The copies go to 3, 4 and so on, and a source among those numbers could be overwritten
      // before its turn. With two descriptors the targets are 3 and 4, so sources have to be 5 or
      // higher.
      if (fd < 3 + static_cast<int>(options.pass_fds.size())) return std::unexpected(EINVAL);
      posix_spawn_file_actions_adddup2(&sa.actions, fd, next++);
    }
    // Everything above the passed descriptors is closed. Without `pass_fds` this step is absent,
    // and close-on-exec alone decides what the child inherits.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, next);
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session already makes the child the leader of a new group, so the two options are
  // alternatives and the session wins.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  // Blocked and ignored signals survive an exec. The empty mask and the default actions keep the
  // caller's settings from reaching the child.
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
  // Pointers are taken only after `env_strings` is complete, and it has to stay unchanged until
  // posix_spawn returns.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data()); rc != 0)
    return std::unexpected(rc);
  out.pid = pid;
  // Only the parent's read ends are changed; the child's writes still block when a pipe is full.
  if (options.nonblocking_pipes)
    for (auto* fd : {&out.stdout_pipe, &out.stderr_pipe})
      if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  return out;
}

Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
  auto started = start_process(options);
  if (!started) return fail(os_error(started.error()));
  return std::move(*started);
}

// A status that is neither an exit nor a death by signal, such as a stop, leaves the defaults in
// place.
ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.core_dumped = WCOREDUMP(status);
  }
  return out;
}

ExitStatus from_wait_status(const siginfo_t& info) {
  ExitStatus out;
  // si_status is already the plain exit code or signal number, and si_code tells which, so the
  // wait macros do not apply.
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    out.signal = info.si_status;
    out.core_dumped = info.si_code == CLD_DUMPED;
  }
  return out;
}

bool Finished::succeeded() const { return from_wait_status(status).succeeded(); }

// Reads both pipes side by side: draining one first could hang for good while the child is blocked
// on the other, full one.
void read_both(UniqueFd& out_pipe, UniqueFd& err_pipe, std::string& out, std::string& err) {
  UniqueFd* owners[2] = {&out_pipe, &err_pipe};
  std::string* sinks[2] = {&out, &err};
  char buf[16 * 1024];
  while (out_pipe || err_pipe) {
    pollfd fds[2] = {{out_pipe.get(), POLLIN, 0}, {err_pipe.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets `revents`, with or without data left. Reading on any event drains the
      // rest first, and the final read of 0 bytes closes that side.
      if (!*owners[i] || fds[i].revents == 0) continue;
      ssize_t n = ::read(owners[i]->get(), buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        owners[i]->reset();
    }
  }
}

// Returns the raw wait status, which from_wait_status decodes.
Result<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return fail(errno_text());
  }
  return status;
}

Result<Finished> run_to_end(SpawnOptions options) {
  // Overrides the caller's modes, as both outputs are collected here.
  options.stdout_mode = options.stderr_mode = Output::Pipe;
  auto child = TRY(spawn_process(options));
  Finished done;
  read_both(child.stdout_pipe, child.stderr_pipe, done.out, done.err);
  done.status = TRY(wait_for_exit(child.pid));
  return done;
}

std::optional<ProcessStat> read_process_stat(const std::string& stat_path) {
  UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // One line: pid, a name of at most 16 bytes in parentheses, then numbers.
  char buffer[1024];
  std::size_t used = 0;
  while (used < sizeof buffer) {
    ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer, used);
  // The name may itself contain spaces and parentheses, so the fields are counted from the last
  // one: "7 (a) b) S 1 7 7" gives state S, parent 1, group 7 and session 7.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // sscanf needs a terminated string, which the raw buffer is not.
  std::string rest(text.substr(close + 1));
  ProcessStat stat;
  if (std::sscanf(rest.c_str(), " %c %ld %ld %ld", &stat.state, &stat.ppid, &stat.pgrp, &stat.session) != 4)
    return std::nullopt;
  return stat;
}

bool process_group_alive(pid_t pgid) {
  // kill(0) and kill(-1) would ask about the host's own group and every
  // process there is.
  if (pgid <= 0) return false;
  // Only ESRCH proves that the group is gone; EPERM, for one, means that it exists but may not be
  // signalled.
  if (::kill(-pgid, 0) == -1 && errno == ESRCH) return false;
  // Members may be zombies nobody has reaped yet; they hold no resources.
  DIR* dir = ::opendir("/proc");
  // Without /proc, zombies cannot be told apart, so the answer rests on kill having found the
  // group.
  if (!dir) return true;
  bool alive = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto stat = read_process_stat(std::string("/proc/") + e->d_name + "/stat");
    if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

}  // namespace halvi
