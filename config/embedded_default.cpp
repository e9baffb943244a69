#include "config/asset_table.hpp"

namespace halvi::config {

// Replaced by the generated table when the web build is embedded.
__attribute__((weak)) const AssetTable& embedded_assets() {
  static const AssetTable empty{};
  return empty;
}

}  // namespace halvi::config
