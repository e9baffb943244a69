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
  // Another window asking with the token takes nothing, and leaves it.
  EXPECT_EQ(held.take(first, "other"), std::nullopt);
  EXPECT_EQ(held.take(first, "main"), long_text);
  EXPECT_EQ(held.take(first, "main"), std::nullopt);
  EXPECT_EQ(held.take("", "main"), std::nullopt);

  // A new page in "main" will never fetch what its predecessor left.
  held.drop_window("main");
  EXPECT_EQ(held.take(second, "main"), std::nullopt);
  EXPECT_EQ(held.take(other, "other"), long_text);
}

TEST(HeldReplies, ACallInPiecesIsJoinedForItsOwnWindowAndGoesWithItsPage) {
  HeldReplies held;
  auto token = held.start_call("main", "{\"cmd\":");
  auto other = held.start_call("other", "x");
  ASSERT_TRUE(token && other);
  EXPECT_NE(*token, *other);
  // Another window's pieces neither join the call nor take it.
  EXPECT_FALSE(held.add_to_call(*token, "other", "lost"));
  EXPECT_EQ(held.take_call(*token, "other"), std::nullopt);
  EXPECT_TRUE(held.add_to_call(*token, "main", "\"a\"}"));
  EXPECT_FALSE(held.add_to_call("", "main", "lost"));
  EXPECT_EQ(held.take_call(*token, "main"), "{\"cmd\":\"a\"}");
  // Taken once: a late piece of it is refused.
  EXPECT_EQ(held.take_call(*token, "main"), std::nullopt);
  EXPECT_FALSE(held.add_to_call(*token, "main", "late"));
  // Calls and held answers are apart: a call's token fetches no answer.
  EXPECT_EQ(held.take(*other, "other"), std::nullopt);
  auto unfinished = held.start_call("main", "half");
  ASSERT_TRUE(unfinished);
  held.drop_window("main");
  EXPECT_EQ(held.take_call(*unfinished, "main"), std::nullopt);
  EXPECT_EQ(held.take_call(*other, "other"), "x");
}

// A body's token reads it for its own window only; a refused or unknown
// token never reaches the reader, so the body loses nothing.
TEST(SchemeBodies, ATokenReadsItsBodyForItsWindowAloneUntilRemoved) {
  SchemeBodies bodies;
  int reads = 0;
  auto reader = [&](std::function<void(SchemeBodies::Chunk)> done) {
    ++reads;
    done(std::optional<std::string>("chunk " + std::to_string(reads)));
  };
  auto token = bodies.add("main", reader);
  auto other = bodies.add("main", reader);
  ASSERT_TRUE(token && other);
  EXPECT_NE(*token, *other);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(SchemeBodies::url_of(*token), "halvi-ipc://localhost/body/" + *token);

  std::vector<std::string> got;
  auto keep = [&](SchemeBodies::Chunk c) { got.push_back(c && *c ? **c : "?"); };
  struct Row {
    std::string token, window;
    bool read;
  };
  for (const Row& row : std::vector<Row>{{*token, "main", true},
                                         {*token, "other-window", false},
                                         {*token, "", false},
                                         {"", "main", false},
                                         {token->substr(0, 31), "main", false},
                                         {*token + "0", "main", false},
                                         {*token, "main", true}})
    EXPECT_EQ(bodies.read(row.token, row.window, keep), row.read) << row.token << " " << row.window;
  EXPECT_EQ(got, (std::vector<std::string>{"chunk 1", "chunk 2"}));
  EXPECT_EQ(reads, 2);

  bodies.remove(*token);
  EXPECT_FALSE(bodies.read(*token, "main", keep));
  EXPECT_TRUE(bodies.read(*other, "main", keep));
  EXPECT_EQ(bodies.size(), 1u);
}

}  // namespace
}  // namespace halvi::gtk
