#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace halvi {
namespace {

TEST(Utf8, StrictDecodingRefusesOverlongSurrogatesAndOutOfRange) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // 😀
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},  // cut short
      {"\x80", false},  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      // A cut-short four-byte sequence is one subpart, one replacement.
      {"a\xF0\x9F\x98"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A surrogate's lead cannot start one: each byte is its own.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, TrimmingTakesUnicodeWhiteSpaceAndKeepsInvalidBytes) {
  EXPECT_EQ(trim_unicode("\t\xE3\x80\x80 word \xC2\xA0\n"), "word");  // ideographic and no-break space
  EXPECT_EQ(trim_unicode_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode(" \t "), "");
}

TEST(Utf8, BoundaryNeverCutsASequence) {
  const std::string text =
      "ab\xC3\xA9"
      "c";
  EXPECT_EQ(utf8_boundary(text, 3), 2u);
  EXPECT_EQ(utf8_boundary(text, 4), 4u);
  EXPECT_EQ(utf8_boundary(text, 99), text.size());
}

}  // namespace
}  // namespace halvi
