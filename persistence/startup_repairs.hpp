#pragma once
// Start-up repairs of the per-user files, run by the start-up task before
// the sidecar starts. They never fail the start: each failure is one
// warning record.
#include <filesystem>

namespace halvi {
class App;
}

namespace halvi::persistence {

// Moves an incompatible local plugin profile into "backup-<seconds>".
void sanitize_local_profile(const App& app);
void sanitize_local_profile_in(const std::filesystem::path& base);

// Seeds "halvi/halvi.jsonc" under the local-data directory and adds the
// default collaboration bindings to a configuration that has none.
void ensure_default_halvi_config(const App& app);
void ensure_default_halvi_config_in(const std::filesystem::path& base);

}  // namespace halvi::persistence
