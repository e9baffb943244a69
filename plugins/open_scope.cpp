/*
 * Decides whether a URL or path may be opened by matching it against configured patterns. Both
 * checks refuse unless an entry matches, so an empty scope allows nothing.
 */
#include "plugins/open_scope.hpp"

#include <cctype>

#include "base/utf8.hpp"

namespace halvi::plugins {

Result<std::string> url_in_scope(const std::vector<std::string>& patterns, std::string_view url) {
  std::string normal(url);
  auto colon = normal.find(':');
  // A scheme needs at least one character, so ":x" is refused.
  bool scheme_ok = colon != std::string::npos && colon > 0;
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(normal[i]);
    scheme_ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (scheme_ok) normal.replace(0, colon, ascii_lower(normal.substr(0, colon)));
  // Control characters never belong in a link handed to another program.
  for (unsigned char c : normal)
    if (c < 0x20 || c == 0x7f) scheme_ok = false;
  if (scheme_ok)
    for (auto& p : patterns)
      if (config::url_pattern_match(p, normal)) return normal;
  return fail("Not allowed to open url " + std::string(url));
}

Result<void> path_in_scope(const std::vector<config::OpenPathScope>& scope, std::string_view path,
                           const std::optional<std::string>& app) {
  // An empty name counts as the default application; a real name needs an entry with `any_app`.
  bool named = app && !app->empty();
  if (!path.empty() && path.find('\0') == std::string_view::npos)
    for (auto& entry : scope)
      if ((!named || entry.any_app) && config::glob_match(entry.glob, path)) return {};
  return fail("Not allowed to open path " + std::string(path) + (named ? " with " + *app : ""));
}

}  // namespace halvi::plugins
