#pragma once
// Which shell and plugin commands a page may call ("plugin:NAME|CMD").
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvi::config {

struct CapabilityGrant {
  std::string plugin;
  std::string command;
  std::vector<std::string> windows;  // label patterns ("*" = every window)
  bool local_only = true;            // pages served from the embedded assets
  std::vector<std::string> scope;    // the command's own allowed entries
};

struct OpenPathScope {
  std::string glob;
  bool any_app;  // "app": true — any named application
};

class CapabilityTable {
 public:
  static const CapabilityTable& compiled_in();

  // Finds the grant for a call, or refuses it naming the command. The plugin
  // is never reached on refusal.
  Result<const CapabilityGrant*> check(std::string_view plugin, std::string_view command, std::string_view window_label,
                                       bool local_page) const;

  // Plugin-wide scope (the opener's URL patterns).
  const std::vector<std::string>& plugin_scope(std::string_view plugin) const;
  const std::vector<OpenPathScope>& open_path_scope() const { return open_paths; }
  size_t size() const { return grants.size(); }

  std::vector<CapabilityGrant> grants;
  std::vector<OpenPathScope> open_paths;
  std::vector<std::string> opener_urls;
};

// Glob match with "*" (within a path segment) and "**" (across segments),
// matching dot files too.
bool glob_match(std::string_view pattern, std::string_view text);

// URL pattern match as the HTTP scope uses it ("http://*", "http://*:*/*").
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace halvi::config
