#pragma once
// One JSON type for the whole program: insertion-ordered, so records keep
// their declared key order on the wire and store files keep the page's order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace halvi {

using Json = nlohmann::ordered_json;

// Outside input nests at most this deep; deeper is an error, never a crash.
inline constexpr int JSON_MAX_DEPTH = 256;

// Parses outside input without exceptions. The error names the position only:
// parsed files can hold secrets, so their text never reaches a message.
Result<Json> parse_json(std::string_view text, int max_depth = JSON_MAX_DEPTH);

}  // namespace halvi

namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  static void to_json(ordered_json& j, const std::optional<T>& v) {
    if (v)
      j = *v;
    else
      j = nullptr;
  }
  static void from_json(const ordered_json& j, std::optional<T>& v) {
    if (j.is_null())
      v.reset();
    else
      v = j.template get<T>();
  }
};
}  // namespace nlohmann
