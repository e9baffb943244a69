/*
 * Converts between bytes and hexadecimal text; a byte's high half is written first, so 0xA5
 * becomes "a5", and digits are read in either case.
 */
#include "base/hex.hpp"

namespace halvi {

void append_hex_byte(std::string& out, unsigned char byte) {
  out += HEX_DIGITS[byte >> 4];
  out += HEX_DIGITS[byte & 0xf];
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex_byte(out, b);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace halvi
