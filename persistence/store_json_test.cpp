/*
 * Writes small texts to a temporary file and checks how check_store_json() judges them, from
 * accepted values to the wording of its three kinds of failure. The error prefixes matter because
 * recovery tells an unreadable store from a corrupt one by how the message begins.
 */
#include "persistence/store_json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(JsonValidity, OneValueWithOnlyWhitespaceAround) {
  struct Case {
    std::string text;
    std::string error_prefix;  // empty = valid
  };
  const std::string not_json = "Persisted store is not valid JSON: ";
  const std::string trailing = "Persisted store contains trailing data: ";
  // The two error texts separate a first value that fails to parse from a complete value followed
  // by more: "{}{}" is trailing data, "{\"a\":" is not JSON. A byte order mark is refused, and so
  // are 300 balanced brackets, so nesting depth is limited.
  const Case cases[] = {
      {"5", ""},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
      {" \n\t{\"a\":[1,2,{\"b\":null}]}\r\n ", ""},
      {"\"text\"", ""},
      {"{}{}", trailing},
      {"{} x", trailing},
      {"5 5", trailing},
      {"", not_json},
      {"   ", not_json},
      {"{\"a\":", not_json},
      {"{\"a\" 1}", not_json},
      {"\xEF\xBB\xBF{}", not_json},
      {std::string(300, '[') + std::string(300, ']'), not_json},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "s.dat", c.text);
    auto r = check_store_json(dir / "s.dat");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << "text: " << c.text << " error: " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << "text: " << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
  }
}

TEST(JsonValidity, FaultsNameAPositionNeverTheContent) {
  TempDir dir;
  write_file(dir / "s.dat", "{\"password\": hunter2-secret}");
  auto r = check_store_json(dir / "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("byte"), std::string::npos) << r.error();
  // The first text fails inside the value, this one after a complete "{}", so both error paths are
  // held to the no-content rule.
  write_file(dir / "s.dat", "{} secret-token");
  r = check_store_json(dir / "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
}

TEST(JsonValidity, MissingFileIsAnOpenFailure) {
  TempDir dir;
  auto r = check_store_json(dir / "absent.dat");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open persisted store: ")) << r.error();
}

}  // namespace
}  // namespace halvi::persistence
