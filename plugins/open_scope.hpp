#pragma once
// The opener's scopes: which URLs and paths the page may hand to the
// desktop. Pure checks, so the tables are tested without a desktop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/capabilities.hpp"

namespace halvi::plugins {

// The URL (scheme lowercased) when one of the patterns allows it.
Result<std::string> url_in_scope(const std::vector<std::string>& patterns, std::string_view url);

// Whether the path may be opened, with the default application (`app`
// empty) or a named one.
Result<void> path_in_scope(const std::vector<config::OpenPathScope>& scope, std::string_view path,
                           const std::optional<std::string>& app);

}  // namespace halvi::plugins
