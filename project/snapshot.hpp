#pragma once
// A git snapshot of a project directory: count the changes, commit them
// under a local identity, report branch, commit and build output.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace halvi::project {

struct SnapshotResult {
  std::optional<std::string> commit;
  std::optional<std::string> branch;
  std::size_t changed_files = 0;
  bool had_changes = false;
  std::optional<std::string> artifact_path;

  bool operator==(const SnapshotResult&) const = default;
};
HALVI_RECORD(SnapshotResult, WriteOnly, field("commit", &SnapshotResult::commit),
             field("branch", &SnapshotResult::branch), field("changedFiles", &SnapshotResult::changed_files),
             field("hadChanges", &SnapshotResult::had_changes), field("artifactPath", &SnapshotResult::artifact_path))

// A complete child environment, "NAME=value" entries.
using ProcessEnvironment = std::vector<std::string>;

// The host's own environment.
ProcessEnvironment host_environment();

struct CapturedOutput {
  int exit_status = -1;  // the exit code, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs `argv[0]` (looked up on the environment's PATH unless it holds a
// slash) in `directory` with stdin from /dev/null, reading both pipes while
// it runs, and waits for it. Fails only when it cannot be started, with the
// operating system's error text.
Result<CapturedOutput> run_captured(const std::filesystem::path& directory, const std::vector<std::string>& argv,
                                    const ProcessEnvironment& env);

// git in `directory`: its trimmed standard output, or git's own message.
Result<std::string> run_git(const std::filesystem::path& directory, const std::vector<std::string>& args,
                            const ProcessEnvironment& env);
Result<std::string> run_git(const std::filesystem::path& directory, const std::vector<std::string>& args);

// Blocking; runs on a blocking-pool thread. `env` is what git sees (less
// the variables that name a repository) and where USER is read. Refused,
// before anything is counted or staged: a core.worktree other than the
// project itself, a work tree that does not hold the project, and a git
// folder outside the project unless it is the enclosing repository's, a
// linked worktree's or a submodule's.
Result<SnapshotResult> snapshot(const std::filesystem::path& directory, const std::optional<std::string>& project_name,
                                const ProcessEnvironment& env);
Result<SnapshotResult> snapshot(const std::filesystem::path& directory, const std::optional<std::string>& project_name);

// The options every git call of a snapshot of `directory` starts with: each
// program the repository (and every checked-out submodule in it) configures,
// switched off. Fails with the refusal text when one cannot be switched off.
Result<std::vector<std::string>> snapshot_git_options(const std::filesystem::path& directory,
                                                      const ProcessEnvironment& env);

// The commit message for a name ("项目" when blank) at the current local time.
std::string snapshot_message(const std::optional<std::string>& project_name);
// The commit identity from USER ("halvi" when unset, blank or not UTF-8).
std::string snapshot_identity(const ProcessEnvironment& env);

// The build-output candidates relative to the project, in the order tried.
const std::vector<std::string>& build_output_candidates();

}  // namespace halvi::project
