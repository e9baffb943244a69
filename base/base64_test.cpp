#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace halvi {
namespace {

struct DecodeCase {
  const char* text;
  std::optional<std::string> bytes;  // nothing = refused
};

TEST(Base64, DecodesOnlyStrictText) {
  using namespace std::string_literals;
  const DecodeCase cases[] = {
      {"", ""s},
      {"Zg==", "f"s},
      {"Zm8=", "fo"s},
      {"Zm9v", "foo"s},
      {"Zm9vYmFy", "foobar"s},
      {"+/+/", "\xfb\xff\xbf"s},
      {"AAAA", "\0\0\0"s},
      // Padding must be present and canonical.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zg===", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      // The unused bits of the last character must be zero.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      // Nothing outside the standard alphabet, whitespace included.
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\r\nYmFy", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm9\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << '"' << c.text << '"';
  // An embedded NUL is outside the alphabet too.
  EXPECT_EQ(base64_decode("Zm9\0"s), std::nullopt);
}

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Every length class, inside and beyond the short-string buffer.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  for (std::size_t len : {1, 2, 3, 14, 15, 16, 17, 25, 31, 32, 33, 100, 255, 256}) {
    std::string bytes = all.substr(0, len);
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, bytes) << len;
  }
}

// Large texts are decoded in slices; a fault in any slice must still refuse.
TEST(Base64, LargeTextsDecodeWholeAndRefuseAFaultAnywhere) {
  std::string bytes(12'000'001, '\0');
  unsigned x = 7;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string text = base64_encode(bytes);
  ASSERT_EQ(base64_decode(text), bytes);
  for (std::size_t at : {std::size_t{0}, text.size() / 3, text.size() / 2 + 1, text.size() - 5}) {
    std::string broken = text;
    broken[at] = '.';
    EXPECT_EQ(base64_decode(broken), std::nullopt) << at;
  }
  std::string bad_bits = text;
  bad_bits[bad_bits.size() - 3] = 'B';  // "xB==": unused bits set
  EXPECT_EQ(base64_decode(bad_bits), std::nullopt);
}

}  // namespace
}  // namespace halvi
