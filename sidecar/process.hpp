#pragma once
// Starting child processes with an explicit argument vector and a complete
// environment (posix_spawn: no fork of a threaded host).
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace halvi::sidecar {

using EnvMap = std::map<std::string, std::string>;

// The calling process's environment.
EnvMap current_environment();

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Output { pipe, null };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  EnvMap env;                     // the child's complete environment
  bool new_process_group = false;
  Output stdout_mode = Output::pipe;
  Output stderr_mode = Output::pipe;
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdout_pipe;  // read ends, non-blocking, close-on-exec
  UniqueFd stderr_pipe;
};

// Standard input is the null device. The error is the system's text.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

struct Finished {
  int status = 0;  // as waitpid reports it
  std::string out, err;
  bool succeeded() const;
};

// Starts the program, reads both outputs to their end and waits for it.
Result<Finished> run_to_end(SpawnOptions options);

// Whether anything of process group `pgid` is alive (zombies do not count).
bool process_group_alive(pid_t pgid);

}  // namespace halvi::sidecar
