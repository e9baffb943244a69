#include "sidecar/utf8.hpp"

#include "platform/utf8.hpp"

namespace halvi::sidecar {

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence starting at bytes[i], or the length of the
// maximal ill-formed subpart (negated) when it is not valid.
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else
    return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char n = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) return -k;
  }
  return need + 1;
}
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(REPLACEMENT);
      i += -n;
    }
  }
  return out;
}

size_t utf8_boundary(std::string_view bytes, size_t limit) {
  if (limit >= bytes.size()) return bytes.size();
  size_t cut = limit;
  // Step back over continuation bytes to the start of the cut sequence.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++k) --cut;
  return cut == 0 ? limit : cut;
}

namespace {
// Decodes the code point at s[i] (valid input assumed); answers its length.
int decode(std::string_view s, size_t i, char32_t& c) {
  int n = sequence_length(s, i);
  if (n <= 0) {
    c = 0xFFFD;
    return n == 0 ? 1 : -n;
  }
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  if (n == 1)
    c = b(0);
  else if (n == 2)
    c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  else if (n == 3)
    c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  else
    c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return n;
}
}  // namespace

std::string_view utf8_trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    int n = decode(s, i, c);
    if (!is_unicode_whitespace(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view utf8_trim(std::string_view s) {
  s = utf8_trim_start(s);
  // Walk forward, remembering where the last non-space code point ended.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    char32_t c;
    int n = decode(s, i, c);
    i += n;
    if (!is_unicode_whitespace(c)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace halvi::sidecar
