#pragma once
// Starting child processes with an explicit argument vector and a complete
// environment (posix_spawn: no fork of a threaded host).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace halvi {

using EnvMap = std::map<std::string, std::string>;

// The calling process's environment.
EnvMap current_environment();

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

}  // namespace halvi
