#pragma once
#include <string>
#include <string_view>

namespace halvi {

// The value of one hexadecimal digit, or -1.
int hex_value(char c);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view s);

}  // namespace halvi
