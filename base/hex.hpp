#pragma once
// Hexadecimal digits, lowercase when written.
#include <string>
#include <string_view>

namespace halvi {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Two lowercase hex digits per byte.
std::string hex_lower(std::string_view bytes);
// Appends the two lowercase hex digits of one byte.
void append_hex_byte(std::string& out, unsigned char byte);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

}  // namespace halvi
