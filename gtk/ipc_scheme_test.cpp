#include "gtk/ipc_scheme.hpp"

#include <gtest/gtest.h>

namespace halvi::gtk {
namespace {

TEST(HeldReplies, ALongAnswerIsFetchedOnceByItsTokenAndGoesWithItsPage) {
  HeldReplies held;
  std::string short_text = R"({"ok":")" + std::string(IPC_LARGE_CALL - 9, 'a') + "\"}";
  EXPECT_EQ(held.reply_for("main", short_text), short_text);

  std::string long_text = R"({"ok":")" + std::string(IPC_LARGE_CALL, 'b') + "\"}";
  auto token_of = [](const std::string& marker) {
    auto j = parse_json(marker);
    EXPECT_TRUE(j && j->contains("held")) << marker;
    return j && j->contains("held") ? (*j)["held"].get<std::string>() : std::string();
  };
  std::string first = token_of(held.reply_for("main", long_text));
  std::string second = token_of(held.reply_for("main", long_text));
  std::string other = token_of(held.reply_for("other", long_text));
  EXPECT_NE(first, second);
  EXPECT_EQ(held.take(first), long_text);
  EXPECT_EQ(held.take(first), std::nullopt);
  EXPECT_EQ(held.take(""), std::nullopt);

  // A new page in "main" will never fetch what its predecessor left.
  held.drop_window("main");
  EXPECT_EQ(held.take(second), std::nullopt);
  EXPECT_EQ(held.take(other), long_text);
}

}  // namespace
}  // namespace halvi::gtk
