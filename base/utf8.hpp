#pragma once
// Locale-independent text rules shared by every floor: strict UTF-8
// decoding, lossy repair, the Unicode White_Space set and ASCII lowercasing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvi {

// Decodes the UTF-8 sequence at text[i]: its length, 0 when it is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t* out = nullptr);
bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts,
// as the Unicode standard recommends), so outside bytes always log cleanly.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `bytes` (at most `limit` bytes) that does not end
// inside a multi-byte sequence.
std::size_t utf8_boundary(std::string_view bytes, std::size_t limit);

// Whether the code point is in the Unicode White_Space set. A table of its
// own rather than ICU's, which would reach every program built on base/
// (the guard among them); project/text_test.cpp holds it to ICU's set.
bool is_unicode_whitespace(char32_t cp);
// Removes Unicode White_Space from both ends (or the start only); invalid
// bytes are kept.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string ascii_lower(std::string_view text);

// Byte strings as the web platform carries header values: one code point per
// byte (U+0000..U+00FF), here written as UTF-8 so any bytes survive JSON.
std::string bytes_to_byte_string(std::string_view bytes);
// The bytes of a byte string; nothing when it is not UTF-8 or holds a code
// point above U+00FF.
std::optional<std::string> byte_string_to_bytes(std::string_view text);

}  // namespace halvi
