/*
 * Checks parse_json's key order, its depth limit and what its error text reveals.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

using halvi::parse_json;

TEST(ParseJson, KeepsKeyOrderAndRefusesDeepNestingAndNamesOnlyThePosition) {
  auto ok = parse_json(R"({"b":1,"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":2})");

  // 300 levels exceed the default 256, so the depth scan refuses the text before nlohmann parses
  // it.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto too_deep = parse_json(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "JSON nests deeper than 256 levels");
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parse_json("\"" + std::string(300, '[') + "\""));

  // The stray x comes after the value was read.
  auto bad = parse_json(R"({"password": "hunter2" x})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
  EXPECT_NE(bad.error().find("invalid JSON at byte"), std::string::npos);
}
