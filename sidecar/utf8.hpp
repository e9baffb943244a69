#pragma once
#include <string>
#include <string_view>

namespace halvi::sidecar {

// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts,
// as the Unicode standard recommends), so outside bytes always log cleanly.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `bytes` (at most `limit` bytes) that does not end
// inside a multi-byte sequence.
size_t utf8_boundary(std::string_view bytes, size_t limit);

// Trims Unicode white space (the White_Space property) from valid UTF-8.
std::string_view utf8_trim_start(std::string_view s);
std::string_view utf8_trim(std::string_view s);

}  // namespace halvi::sidecar
