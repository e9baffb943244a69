#pragma once
// The server connection settings in the host's settings store
// "halvi.settings.dat": the page's default server and the WSL switch.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace halvi::sidecar {

struct WslConfig {
  bool enabled = false;
  bool operator==(const WslConfig&) const = default;
};
// Needs a boolean `enabled`; other members are ignored.
HALVI_RECORD(WslConfig, Checked, field("enabled", &WslConfig::enabled))

// `data_dir` is the application data directory holding the store.
Result<std::optional<std::string>> get_default_server_url(const std::filesystem::path& data_dir);
// A null url deletes the key.
Result<void> set_default_server_url(const std::filesystem::path& data_dir, const std::optional<std::string>& url);
// WSL has no meaning on Linux: always off.
WslConfig get_wsl_config();
Result<void> set_wsl_config(const std::filesystem::path& data_dir, const WslConfig& config);

}  // namespace halvi::sidecar
