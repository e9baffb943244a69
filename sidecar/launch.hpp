#pragma once
// Starting the sidecar: where its program is, the shipped skills, the login
// shell's environment, the environment and command line, and the child.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/shell_quote.hpp"
#include "platform/app.hpp"
#include "sidecar/migration_filter.hpp"
#include "sidecar/supervisor.hpp"

namespace halvi::sidecar {

inline constexpr const char* TARGET_TRIPLE = "x86_64-unknown-linux-gnu";

struct ProbeLimits {
  std::chrono::milliseconds limit{5000};
  // How often the shell's exit is looked for where the system cannot say
  // (no process descriptors); elsewhere the exit itself wakes the probe.
  std::chrono::milliseconds poll{25};
};

// What a launch reads from its surroundings; defaults are the real ones.
struct LaunchOptions {
  // The host's environment (SHELL, APPDIR, APPIMAGE, ...); default: the process's.
  std::optional<EnvMap> host_env;
  // The directory of the running program; default: APPIMAGE's, else the executable's.
  std::optional<std::filesystem::path> program_dir;
  // Where the shipped skills may be; default: the resource candidates.
  std::optional<std::vector<std::filesystem::path>> skills_sources;
  ProbeLimits probe;
  SupervisorLimits supervisor;
};

// The directory of the running program (of the application image when the
// host was started from one). Fails with "Failed to get current binary: ..."
// or "Failed to get parent dir".
Result<std::filesystem::path> program_dir(const EnvMap& env);

// "bin/halvi-cli" under APPDIR when it exists; else, in `program_dir`, the
// target-triple name, then plain "halvi-cli" (unchecked). The build tree
// links the sidecar it built beside the host under the target-triple name.
std::filesystem::path find_sidecar_program(const EnvMap& env, const std::filesystem::path& program_dir);
Result<std::filesystem::path> get_sidecar_path(const LaunchOptions& options = {});

// When no agent is in any of the places above: a text that names every path
// looked at and how to put an agent there. Nothing when one is there.
std::optional<std::string> missing_sidecar(const EnvMap& env, const std::filesystem::path& program_dir);

// The skills shipped in the program's resource directory; the first
// existing candidate wins.
std::vector<std::filesystem::path> default_skills_sources();

// Brings local_data/bundled/skills/gstack up to date when its VERSION
// differs from the source's; answers local_data/bundled when in place.
std::optional<std::filesystem::path> ensure_gstack(const std::filesystem::path& local_data,
                                                   const std::vector<std::filesystem::path>& sources);
Result<void> copy_dir(const std::filesystem::path& src, const std::filesystem::path& dst);

enum class ProbeStatus { Loaded, TimedOut, Unavailable };
struct ShellEnvProbe {
  ProbeStatus status = ProbeStatus::Unavailable;
  EnvMap env;  // when loaded
};

ShellEnvProbe probe_shell_env(const std::string& shell, const std::string& mode, const EnvMap& host_env,
                              ProbeLimits limits = {});
std::optional<EnvMap> load_shell_env(const std::string& shell, const EnvMap& host_env, ProbeLimits limits = {});
EnvMap parse_shell_env(std::string_view listing);

// The text handed to the login shell's -c.
std::string sidecar_command_line(const std::string& shell, const std::filesystem::path& program,
                                 const std::string& args, const EnvMap& final_env);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SpawnedSidecar {
  FilteredEvents events;
  CommandChild child;
};

// Finds and starts the sidecar through the user's login shell. Blocks the
// calling thread while the shell environment is probed.
Result<SpawnedSidecar> spawn_command(App& app, const std::string& args, const EnvPairs& envs,
                                     const LaunchOptions& options = {});

}  // namespace halvi::sidecar
