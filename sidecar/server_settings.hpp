#pragma once
// The server connection settings in the host's settings store
// "halvi.settings.dat": the page's default server and the WSL switch.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/json.hpp"
#include "platform/ts_type.hpp"

namespace halvi::sidecar {

struct WslConfig {
  bool enabled = false;
  bool operator==(const WslConfig&) const = default;
};
void to_json(Json& j, const WslConfig& c);
// Needs a boolean `enabled`; other members are ignored.
void from_json(const Json& j, WslConfig& c);

// `data_dir` is the application data directory holding the store.
Result<std::optional<std::string>> get_default_server_url(const std::filesystem::path& data_dir);
// A null url deletes the key.
Result<void> set_default_server_url(const std::filesystem::path& data_dir, const std::optional<std::string>& url);
// WSL has no meaning on Linux: always off.
WslConfig get_wsl_config();
Result<void> set_wsl_config(const std::filesystem::path& data_dir, const WslConfig& config);

}  // namespace halvi::sidecar

template <>
struct halvi::ipc::TsType<halvi::sidecar::WslConfig> {
  static std::string name() { return "WslConfig"; }
  static std::string declaration() { return "{ enabled: boolean }"; }
};
