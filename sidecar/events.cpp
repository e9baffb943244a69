/*
 * Formats an optional integer for messages, so 9 becomes "Some(9)".
 */
#include "sidecar/events.hpp"

namespace halvi::sidecar {

std::string debug_optional(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace halvi::sidecar
