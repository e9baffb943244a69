#pragma once
// Locale-independent text rules shared by the host and the project tools:
// strict UTF-8 decoding, the Unicode White_Space set and ASCII lowercasing.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvi {

// Decodes the UTF-8 sequence at text[i]: its length, 0 when it is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t* out = nullptr);
bool is_valid_utf8(std::string_view text);
// Whether the code point is in the Unicode White_Space set.
bool is_unicode_whitespace(char32_t cp);
// Removes Unicode White_Space from both ends; invalid bytes are kept.
std::string_view trim_unicode(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace halvi
