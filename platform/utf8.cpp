/*
 * Decodes UTF-8 strictly, one sequence at a time, without consulting the locale. Validation,
 * trimming and the conversion back to bytes all advance by the length utf8_sequence returns and
 * treat 0 as the point to stop. The byte-string pair carries arbitrary bytes as text by giving
 * each byte the code point of the same value.
 */
#include "platform/utf8.hpp"

namespace halvi {

// i must be below text.size(), since the first byte is read unchecked. out is written only on
// success.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The length alone does not prove the form: E0 80 80 decodes to 0 and ED A0 80 to the surrogate
  // D800, and both are refused here.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (out) *out = cp;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  char32_t cp = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = utf8_sequence(text, begin, &cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The sequence must fill the whole span up to end, so a stray continuation byte after a letter
    // stops the trimming.
    if (utf8_sequence(text, start, &cp) != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Byte E9 becomes C3 A9, so the output can be up to twice the reserved size.
std::string bytes_to_byte_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> byte_string_to_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, &cp);
    if (n == 0 || cp > 0xFF) return std::nullopt;
    out += static_cast<char>(cp);
    i += n;
  }
  return out;
}

}  // namespace halvi
