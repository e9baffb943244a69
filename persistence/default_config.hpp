#pragma once
// The agent configuration written when the user has none.
#include <string>
#include <string_view>

namespace halvi::persistence {

// Where the agent publishes its configuration schema.
inline constexpr std::string_view HALVI_CONFIG_SCHEMA_URL = "https://halvi.dev/config.json";
// The product's model service, the endpoint of both default providers.
inline constexpr std::string_view HALVI_MODEL_SERVICE_URL = "https://api.halvi.dev/v1";

// The compiled-in default "halvi.jsonc": strict JSON, 187 lines, ending
// with a newline.
const std::string& default_halvi_config();

}  // namespace halvi::persistence
