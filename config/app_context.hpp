#pragma once
// Everything the shell must know before it runs, compiled in.
#include <array>
#include <string>
#include <vector>

#include "config/app_identity.hpp"
#include "config/asset_table.hpp"
#include "config/capabilities.hpp"
#include "platform/json.hpp"

namespace halvi::config {

struct WindowEntry {
  std::string label;
  std::string url;
  int width = 0;
  int height = 0;
  bool create = false;  // false: the host creates it during start-up
};

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string app_scheme;  // the embedded interface is served at <scheme>://localhost/
  std::string dev_url;
  bool dev_mode = false;  // load the interface from the dev server instead
  std::vector<WindowEntry> windows;
  Json plugins = Json::object();  // plugin name -> settings
  PackageInfo package;
  const AssetTable* assets = nullptr;
  const unsigned char* default_icon_rgba = nullptr;  // 32 x 32 RGBA
  const CapabilityTable* capabilities = nullptr;

  std::vector<std::string> deep_link_schemes() const;
};

inline constexpr int DEFAULT_ICON_SIZE = 32;

// Builds the context; `dev_mode` comes from the build (HALVI_DEV_SERVER).
Result<AppContext> make_app_context();

}  // namespace halvi::config
