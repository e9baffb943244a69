/*
 * Starts the guard program on a pipe and later steers it through that pipe. start keeps the write
 * end; stand_down and release both go through finish, which closes the pipe and waits for the
 * guard. The destructor and move assignment release a guard still held, so they can block until it
 * exits.
 */
#include "base/group_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/process.hpp"

namespace halvi {

GroupGuard::GroupGuard(GroupGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), write_end_(std::move(other.write_end_)) {}

GroupGuard& GroupGuard::operator=(GroupGuard&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    write_end_ = std::move(other.write_end_);
  }
  return *this;
}

GroupGuard::~GroupGuard() { release(); }

std::expected<GroupGuard, int> GroupGuard::start(const std::filesystem::path& program, pid_t pgid) {
  // kill() takes 0 as the caller's own group and -1 as every process, so no id that could turn
  // into either is accepted.
  if (pgid <= 1) return std::unexpected(EINVAL);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(fds[0]);
  GroupGuard guard;
  guard.write_end_.reset(fds[1]);
  // Passed on as descriptor 3, so it must lie above that number.
  if (read_end.get() <= 3) {
    int moved = ::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 10);
    if (moved < 0) return std::unexpected(errno);
    read_end.reset(moved);
  }
  SpawnOptions options{{program.string(), std::to_string(pgid)}, EnvMap{}};
  options.new_session = true;
  options.stdout_mode = options.stderr_mode = Output::Null;
  options.directory = "/";
  options.pass_fds = {read_end.get()};
  auto started = start_process(options);
  if (!started) return std::unexpected(started.error());
  guard.pid_ = started->pid;
  return guard;
}

void GroupGuard::stand_down() { finish(Ending::StandDown); }

bool GroupGuard::release() { return finish(Ending::Release); }

bool GroupGuard::finish(Ending ending) {
  if (pid_ <= 0) return false;
  if (ending == Ending::StandDown) {
    // A guard someone else has killed leaves no reader: the write must not
    // end the host with SIGPIPE, which goes to this thread and is taken here.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    char word = 0;
    ssize_t n;
    do {
      n = ::write(write_end_.get(), &word, 1);
    } while (n < 0 && errno == EINTR);
    // A SIGPIPE the caller had already blocked is left pending; otherwise it is taken before the
    // old mask returns and delivers it. The zero timeout avoids a wait when the signal is ignored
    // and none is pending.
    if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
      timespec none{0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // Closed before the wait: on release the guard acts only when the pipe ends, so waiting first
  // would hang.
  write_end_.reset();
  auto status = wait_for_exit(pid_);
  // The number may soon belong to another process; clearing it makes a second finish return false
  // at once.
  pid_ = -1;
  return status && from_wait_status(*status).succeeded();
}

}  // namespace halvi
