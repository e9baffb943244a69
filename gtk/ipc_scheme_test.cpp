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
  auto token = held.start_call("main", "{\"cmd\":", {});
  auto other = held.start_call("other", "x", {});
  ASSERT_TRUE(token && other);
  EXPECT_NE(*token, *other);
  auto taken = [&](const std::string& t, const std::string& window) {
    auto r = held.take_call(t, window, "");
    return r ? std::optional<std::string>(*r) : std::nullopt;
  };
  // Another window's pieces neither join the call nor take it.
  EXPECT_FALSE(held.add_to_call(*token, "other", "lost"));
  EXPECT_EQ(taken(*token, "other"), std::nullopt);
  EXPECT_TRUE(held.add_to_call(*token, "main", "\"a\""));
  EXPECT_FALSE(held.add_to_call("", "main", "lost"));
  EXPECT_EQ(held.take_call(*token, "main", "}").value_or("?"), "{\"cmd\":\"a\"}");
  // Taken once: a late piece of it is refused.
  EXPECT_EQ(taken(*token, "main"), std::nullopt);
  EXPECT_FALSE(held.add_to_call(*token, "main", "late"));
  // Calls and held answers are apart: a call's token fetches no answer.
  EXPECT_EQ(held.take(*other, "other"), std::nullopt);
  auto unfinished = held.start_call("main", "half", {});
  ASSERT_TRUE(unfinished);
  held.drop_window("main");
  EXPECT_EQ(taken(*unfinished, "main"), std::nullopt);
  EXPECT_EQ(taken(*other, "other"), "x");
}

// One window's unfinished calls and unfetched answers together stay under
// its cap; what would pass it is refused, and a call refused half-way or left
// idle is dropped and reported, so the page's later calls stop waiting.
TEST(HeldReplies, HeldBytesStayUnderTheWindowsCapAndAbandonedCallsAreDropped) {
  constexpr std::size_t CAP = 4 * IPC_LARGE_CALL;
  HeldReplies::Clock::time_point now{};
  HeldReplies held({.bytes = CAP, .idle = std::chrono::seconds(30), .now = [&] { return now; }});
  std::vector<std::pair<std::string, std::uint64_t>> abandoned;
  held.on_abandoned([&](const std::string& window, const HeldReplies::Slot& slot) {
    EXPECT_EQ(slot.page, "p");
    abandoned.emplace_back(window, slot.seq);
  });
  std::string piece(IPC_LARGE_CALL, 'x');
  std::string answer = std::string(IPC_LARGE_CALL + 1, 'a');
  std::string token;
  std::uint64_t seq = 0;
  struct Step {
    const char* what;  // start, add, last, answer, wait
    bool accepted;
    std::vector<std::pair<std::string, std::uint64_t>> dropped;  // reported by this step
  };
  // From an empty window with the cap at four pieces.
  for (const Step& step : std::vector<Step>{
           {"start", true, {}},              // 1 piece
           {"add", true, {}},                // 2
           {"answer", true, {}},             // 3 (and a byte)
           {"start", false, {{"main", 2}}},  // 4 would pass the cap: refused, its place freed
           {"add", false, {{"main", 1}}},    // call 1's piece would pass: call 1 dropped
           {"start", true, {}},              // the room call 1 held is free again
           {"add", true, {}},                // 2 pieces + answer
           {"last", false, {{"main", 3}}},   // the last piece would pass: dropped
           {"start", true, {}},              // call 4
           {"wait", true, {{"main", 4}}},    // 30 s without its next piece
           {"answer", true, {}},             // the expired answer left room
       }) {
    SCOPED_TRACE(std::string(step.what) + " #" + std::to_string(seq));
    abandoned.clear();
    std::string what = step.what;
    bool ok = true;
    if (what == "start") {
      auto started = held.start_call("main", piece, {"p", ++seq});
      ok = started.has_value();
      if (ok)
        token = *started;
      else
        EXPECT_EQ(
            started.error(),
            "IPC call refused: the window's unfinished calls and unfetched answers would hold more than 262144 bytes");
    } else if (what == "add") {
      ok = held.add_to_call(token, "main", piece).has_value();
    } else if (what == "last") {
      ok = held.take_call(token, "main", std::string(3 * IPC_LARGE_CALL, 'y')).has_value();
    } else if (what == "answer") {
      ok = held.reply_for("main", answer) != answer;
    } else {
      now += std::chrono::seconds(30);
      ok = !held.add_to_call(token, "main", "late");
    }
    EXPECT_EQ(ok, step.accepted);
    EXPECT_EQ(abandoned, step.dropped);
    EXPECT_LE(held.held_bytes("main"), CAP);
  }
  // Past the cap an answer still reaches the page, as it is; another
  // window's room is its own.
  EXPECT_EQ(held.reply_for("main", std::string(CAP, 'b')), std::string(CAP, 'b'));
  EXPECT_NE(held.reply_for("other", answer), answer);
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
