/*
 * Decodes in a single pass from left to right, so decoded text is not decoded again: "%2541"
 * becomes "%41", not "A".
 */
#include "base/percent.hpp"

#include "base/hex.hpp"

namespace halvi {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace halvi
