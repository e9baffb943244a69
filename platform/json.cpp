#include "platform/json.hpp"

#include <fmt/format.h>

namespace halvi {

namespace {
// nlohmann's parser recurses on nesting; measure depth first so hostile
// input is refused before it can exhaust the stack.
bool nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<Json> parse_json(std::string_view text, int max_depth) {
  if (nests_deeper_than(text, max_depth)) return fail(fmt::format("JSON nests deeper than {} levels", max_depth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("invalid JSON at byte {}", e.byte));
  }
}

}  // namespace halvi
