#pragma once
// The user's command-line copy of the sidecar under ~/.halvi/bin: installing
// it from the program shipped beside the host, and refreshing it at start
// when it is older than the application.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "sidecar/launch.hpp"

namespace halvi::sidecar {

extern const char* const INSTALL_SCRIPT;

// $HOME/.halvi/bin/halvi; none without a HOME.
std::optional<std::filesystem::path> get_cli_install_path(const EnvMap& env);

// Runs the installer for `sidecar` with `env` as its environment; answers
// the install path.
Result<std::string> install_cli(const std::filesystem::path& sidecar, const EnvMap& env);

// Reinstalls a copy older than `app_version`; nothing when there is none.
Result<void> sync_cli(const std::filesystem::path& sidecar, const EnvMap& env, const std::string& app_version);

// install_cli and sync_cli for this host: the shipped sidecar, the process
// environment and the compiled-in version.
Result<std::string> install_cli(const LaunchOptions& options = {});
Result<void> sync_cli(const LaunchOptions& options = {});

// The start-up check: sync_cli on the blocking pool; a failure is logged as
// "Failed to sync CLI: ...". Nobody waits for it.
void spawn_cli_sync_task(App& app, LaunchOptions options = {});

}  // namespace halvi::sidecar
