#include "base/utf8.hpp"

namespace halvi {

namespace {

// The well-formed sequence at s[i]: its length (positive), with the code
// point in *out; or, when it is ill-formed, the length of its maximal
// ill-formed subpart (negative).
int scan(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1, cp = c & 0x1F;
  else if (c == 0xE0)
    need = 2, lo = 0xA0, cp = c & 0x0F;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2, cp = c & 0x0F;
  else if (c == 0xED)
    need = 2, hi = 0x9F, cp = c & 0x0F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2, cp = c & 0x0F;
  else if (c == 0xF0)
    need = 3, lo = 0x90, cp = c & 0x07;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3, cp = c & 0x07;
  else if (c == 0xF4)
    need = 3, hi = 0x8F, cp = c & 0x07;
  else
    return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char n = b(i + k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return -k;
    cp = (cp << 6) | (n & 0x3F);
  }
  if (out) *out = cp;
  return need + 1;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t* out) {
  int n = scan(text, i, out);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = scan(bytes, i, nullptr);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(REPLACEMENT);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::size_t utf8_boundary(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size()) return bytes.size();
  std::size_t cut = limit;
  // Step back over continuation bytes to the start of the cut sequence.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++k) --cut;
  return cut == 0 ? limit : cut;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  char32_t cp = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = utf8_sequence(text, begin, &cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    begin += n;
  }
  return text.substr(begin);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  char32_t cp = 0;
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    if (utf8_sequence(text, start, &cp) != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
