/*
 * Checks the simdjson reader and the string-copying writer against nlohmann's results, then the
 * splitting of a call message and the strict text checker. The first tests feed the same text or
 * value to both implementations and compare, so a difference in number kind, escaping or depth
 * limit fails here. The envelope tests keep each padded message in a named variable, because the
 * args and text that read_envelope returns are views into it. The last test pins the exact byte at
 * which bad text is reported.
 */
#include "platform/ipc_wire.hpp"

#include <gtest/gtest.h>

namespace halvi::ipc {
namespace {

// Empty arrays inside one another: nested(2) is [[]], which counts as two levels.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The wire reader must give the same values (and number kinds) as the
// program's other JSON reader, which the argument decoders were written for.
TEST(WireJson, ReadsWhatNlohmannReadsAndRefusesWhatItRefuses) {
  // The number cases sit on the borders between kinds: 18446744073709551615 is the largest
  // unsigned 64-bit value, while the 30-digit integer fits no integer type and must become a
  // double in both readers. For the repeated key, the later value wins.
  const char* same[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
      R"({"n":-3,"u":18446744073709551615,"f":1.5,"e":1e300,"z":0})",
      R"({"big":123456789012345678901234567890})",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/","raw":"é日本"})",
      R"({"dup":1,"dup":2})",
      R"([])",
      R"("x")",
  };
  for (const char* text : same) {
    auto wire = parse_wire_json(text);
    auto other = parse_json(text);
    ASSERT_TRUE(wire) << text << ": " << wire.error();
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(*wire, *other) << text;
    EXPECT_EQ(wire->dump(), other->dump()) << text;
    if (!wire->is_object()) continue;
    // nlohmann's == holds between signed 1, unsigned 1 and 1.0, so the kinds need their own
    // comparison. This reaches top-level members only, and only objects get here because key()
    // throws for other values.
    for (auto it = wire->begin(); it != wire->end(); ++it)
      EXPECT_EQ(it->type(), (*other)[it.key()].type()) << text << " " << it.key();
  }
  // In the raw literal \x stays a backslash and a letter, an escape JSON lacks; in the ordinary
  // literal \xff is one raw byte that is not valid UTF-8.
  const char* bad[] = {R"({"a":1,})", R"({"a":"\x"})", "{\"a\":\"\xff\"}", R"({"a":1} x)", "", R"({"a":01})"};
  for (const char* text : bad) {
    EXPECT_FALSE(parse_wire_json(text)) << text;
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

TEST(WireJson, NestingLimitIsTheSameAsTheOtherReader) {
  EXPECT_TRUE(parse_wire_json(nested(JSON_MAX_DEPTH)));
  // These 257 levels take 514 bytes and use the thread's reused parser. The 100000 levels below
  // take 200000 bytes, past REUSE_LIMIT, so they also cover the parser made for one call.
  auto deep = parse_wire_json(nested(JSON_MAX_DEPTH + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nests deeper than 256 levels");
  EXPECT_EQ(deep.error(), parse_json(nested(JSON_MAX_DEPTH + 1)).error());
  // Hostile depth far past the limit is an error, not a crash.
  EXPECT_FALSE(parse_wire_json(nested(100000)));
}

TEST(WireJson, WritesExactlyWhatNlohmannWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // Each piece is 0 to 10 letters and seven more bytes: three that need escapes, then DEL, a space
  // and the two bytes of é, which must come through unchanged.
  std::string long_mixed;
  // Escapes at every offset of the 8-byte stride the writer scans in.
  for (int i = 0; i < 64; ++i) long_mixed += std::string(static_cast<std::size_t>(i % 11), 'a') + "\"\\\n\x7f é";
  // The string with \xff and a cut-off \xc3 fails UTF-8 validation and takes append_string's
  // fallback to nlohmann, while the megabyte of x stays in the eight-byte stride.
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json{{"a", 1}, {"b", Json::array({1.5, -2, nullptr, true})}, {"c", Json{{"d", "e"}}}},
      Json(controls),
      Json(long_mixed),
      Json(std::string(1 << 20, 'x')),
      Json(std::string("bad \xff utf-8 \xc3")),
      Json{{"key \"quoted\"\n", "v"}},
      Json(3.0),
      Json(1e-7),
      Json(18446744073709551615u),
  };
  for (const Json& v : values) EXPECT_EQ(dump_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(encode_reply(Json{{"x", "y\n"}}), R"({"ok":{"x":"y\n"}})");
  EXPECT_EQ(encode_reply(fail("Failed to \"go\"")), R"({"err":"Failed to \"go\""})");
}

TEST(WireEnvelope, ReadsCommandAndKeyAndLeavesTheArgumentsAsText) {
  auto message = padded_message(R"({"cmd":"store_asset","key":"k"})"
                                "\n"
                                R"({"data":"abc"})");
  auto env = read_envelope(message);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->cmd, "store_asset");
  EXPECT_TRUE(env->has_key);
  EXPECT_EQ(env->key, "k");
  EXPECT_EQ(env->args, R"({"data":"abc"})");
  // The view ends where the message ends, so the capacity reserved by padded_message lies directly
  // behind it for the parser.
  EXPECT_EQ(*parse_args(env->args, ARGS_MAX_DEPTH), (Json{{"data", "abc"}}));

  // No arguments, or arguments that are no object, read as {}.
  for (const char* text : {R"({"cmd":"x","key":"k"})", "{\"cmd\":\"x\"}\n[1,2]", "{\"cmd\":\"x\"}\n\"s\""}) {
    auto m = padded_message(text);
    auto e = read_envelope(m);
    ASSERT_TRUE(e) << text;
    // The first message has no newline, so args is empty and nothing is parsed; the array and the
    // string do parse and are then replaced by {}.
    EXPECT_EQ(*parse_args(e->args, ARGS_MAX_DEPTH), Json::object()) << text;
  }
  auto keyless = padded_message(R"({"cmd":"x","key":7})");
  // A key that is not a string counts as absent, and the call is still accepted.
  EXPECT_FALSE(read_envelope(keyless)->has_key);

  for (const char* text : {"", "x", R"({"cmd":3})", R"(["cmd"])", R"({"cmd":"x",})", "{\"key\":\"k\"}\n{}"}) {
    auto m = padded_message(text);
    EXPECT_FALSE(read_envelope(m)) << text;
  }
}

TEST(WireEnvelope, ANamedTextFollowsTheObjectAfterTheNextNewline) {
  // Only the first two newlines divide the message. Those inside and after the last part belong to
  // the text and must survive.
  auto message = padded_message("{\"cmd\":\"c\",\"text\":\"value\"}\n{\"rid\":1}\n{\"a\":\n[1]}\n");
  auto env = read_envelope(message);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->has_text);
  EXPECT_EQ(env->text_key, "value");
  EXPECT_EQ(env->args, R"({"rid":1})");
  EXPECT_EQ(env->text, "{\"a\":\n[1]}\n");
  // The first piece of a long call may end inside the object.
  auto cut = padded_message("{\"cmd\":\"c\",\"text\":\"value\"}\n{\"rid\"");
  ASSERT_TRUE(read_envelope(cut));
  EXPECT_TRUE(read_envelope(cut)->has_text);
  EXPECT_FALSE(read_envelope(cut)->text);
  // Unlike a numeric key, a numeric "text" refuses the whole envelope.
  auto numbered = padded_message("{\"cmd\":\"c\",\"text\":5}\n{}\n1");
  EXPECT_FALSE(read_envelope(numbered));
}

// JSON.parse's verdict, which the page relies on, for the text a call carries.
TEST(WireJsonText, AcceptsWhatThePagesReaderAcceptsAndNamesTheByteWhereOtherTextFails) {
  // Far deeper than any limit: read without recursion.
  std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  const std::string good[] = {
      "5",
      "\"s\"",
      "null",
      " {\"a\" : [true, false, null, -0.5e-3]}\n",
      "{\"big\":123456789012345678901234567890}",
      "1e400",
      R"(["\ud800", "\udc00\ud83d", "\ud83d\ude00", "\\ud800", "\u00e9\n\t\"\\\/\b\f\r"])",
      deep,
      "{\"raw\":\"\xc3\xa9\xf0\x9f\x98\x80\"}",
  };
  for (auto& text : good) {
    auto padded = padded_message(text);
    EXPECT_TRUE(check_json_text(padded)) << text.substr(0, 40);
  }
  struct Bad {
    std::string text;
    // Counted from 1; text that ends too early is reported one past its last byte, so "tru" gives
    // 4.
    std::size_t byte;
  };
  // In [1,] the comma at index 2 is consumed, then value() meets the bracket at index 3 and the
  // answer is 4.
  for (auto& c : std::vector<Bad>{{"", 1},
                                  {"{", 2},
                                  {"[1,]", 4},
                                  {"01", 2},
                                  {"-", 2},
                                  {"1.e5", 3},
                                  {"[1 2]", 4},
                                  {"{\"a\" 1}", 6},
                                  {"{\"a\":1,}", 8},
                                  {"tru", 4},
                                  {"nul1", 4},
                                  {"[]]", 3},
                                  {R"("\ud80")", 7},
                                  {R"("\x")", 3},
                                  {"\"open", 6},
                                  {"\"a\nb\"", 3},
                                  {std::string(1 << 20, '['), (1 << 20) + 1}}) {
    auto padded = padded_message(c.text);
    auto checked = check_json_text(padded);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error(), "invalid JSON at byte " + std::to_string(c.byte)) << c.text;
  }
}

}  // namespace
}  // namespace halvi::ipc
