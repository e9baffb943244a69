#pragma once
// Answers the webview's requests for the embedded interface.
#include <optional>
#include <string>
#include <string_view>

#include "base/percent.hpp"
#include "base/result.hpp"
#include "config/asset_table.hpp"

namespace halvi::config {

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string mime;
  std::string body;
};

// The client-side routes rely on the fallbacks: path, path.html,
// path/index.html, then index.html. Fails only when even that is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// By content signature where the format has one, else by extension
// (SVG always by extension).
std::string mime_for(std::string_view path, std::string_view content);

}  // namespace halvi::config
