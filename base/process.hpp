#pragma once
// Starting child processes with an explicit argument vector and a complete
// environment (posix_spawn: no fork of a threaded host). Standard input is
// always the null device; the child starts with default signal handling
// and an empty signal mask, whatever the host has blocked or ignored.
#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace halvi {

using EnvMap = std::map<std::string, std::string>;

// The calling process's environment.
EnvMap current_environment();
// An environment from "NAME=value" entries; the first of a repeated name counts.
EnvMap environment_from_entries(const std::vector<std::string>& entries);

enum class Output { Pipe, Null, Inherit };

struct SpawnOptions {
  // argv[0] without a slash is looked up on the child environment's PATH
  // (the system's default path when it has none); empty and relative
  // entries are skipped, as they would resolve in the working directory.
  std::vector<std::string> argv;
  EnvMap env;  // the child's complete environment
  bool new_process_group = false;
  Output stdout_mode = Output::Pipe;
  Output stderr_mode = Output::Pipe;
  // A session of its own (and so a group of its own), away from the host's terminal.
  bool new_session = false;
  std::filesystem::path directory{};  // the child's working directory; empty keeps the host's
  bool nonblocking_pipes = true;      // the read ends answered below
  // Become descriptors 3, 4, ... in the child; when given, no other
  // descriptor above 2 reaches it, close-on-exec or not. Each must be above
  // the last of these numbers.
  std::vector<int> pass_fds{};
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdout_pipe;  // read ends, close-on-exec
  UniqueFd stderr_pipe;
};

// The error number on failure, for callers that word errors themselves.
std::expected<SpawnedProcess, int> start_process(const SpawnOptions& options);
// The same; the error is the system's text.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;    // normal end
  std::optional<int> signal;  // ended by this signal
  bool core_dumped = false;
  bool succeeded() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// From a status as waitpid reports it.
ExitStatus from_wait_status(int status);
// From what waitid reports of an ended child.
ExitStatus from_wait_status(const siginfo_t& info);

struct Finished {
  int status = 0;  // as waitpid reports it
  std::string out, err;
  bool succeeded() const;
};

// Reads both pipes together until each reaches its end, so neither can fill
// up and stall the child; a missing pipe counts as ended.
void read_both(UniqueFd& out_pipe, UniqueFd& err_pipe, std::string& out, std::string& err);

// Waits for the process (EINTR retried); its status as waitpid reports it.
Result<int> wait_for_exit(pid_t pid);

// Starts the program, reads both outputs to their end and waits for it.
Result<Finished> run_to_end(SpawnOptions options);

// The fields of a /proc/<pid>/stat line that process bookkeeping needs.
struct ProcessStat {
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
};

// Reads and parses one stat file. A process that ends while it is read makes
// the read fail (ESRCH); that, like any other failure, is nullopt, never a throw.
std::optional<ProcessStat> read_process_stat(const std::string& stat_path);

// Whether anything of process group `pgid` is alive (zombies do not count).
// No group has an id of zero or below: those are never alive.
bool process_group_alive(pid_t pgid);

}  // namespace halvi
