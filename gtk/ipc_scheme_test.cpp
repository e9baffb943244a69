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
  std::vector<std::string> joined;
  auto keep = [&](Result<std::string> r) { joined.push_back(r ? *r : "error: " + r.error()); };
  auto taken = [&](const std::string& t, const std::string& window, std::size_t place) {
    joined.clear();
    if (!held.end_call(t, window, place, "", 0, keep)) return std::optional<std::string>();
    return joined.empty() ? std::optional<std::string>("waiting") : std::optional<std::string>(joined[0]);
  };
  // Another window's pieces neither join the call nor end it.
  EXPECT_FALSE(held.add_to_call(*token, "other", 1, "lost"));
  EXPECT_EQ(taken(*token, "other", 1), std::nullopt);
  EXPECT_TRUE(held.add_to_call(*token, "main", 1, "\"a\""));
  EXPECT_FALSE(held.add_to_call("", "main", 2, "lost"));
  joined.clear();
  ASSERT_TRUE(held.end_call(*token, "main", 2, "}", 0, keep));
  EXPECT_EQ(joined, std::vector<std::string>{"{\"cmd\":\"a\"}"});
  // Taken once: a late piece of it is refused.
  EXPECT_EQ(taken(*token, "main", 3), std::nullopt);
  EXPECT_FALSE(held.add_to_call(*token, "main", 3, "late"));
  // Calls and held answers are apart: a call's token fetches no answer.
  EXPECT_EQ(held.take(*other, "other"), std::nullopt);
  auto unfinished = held.start_call("main", "half", {});
  ASSERT_TRUE(unfinished);
  held.drop_window("main");
  EXPECT_EQ(taken(*unfinished, "main", 1), std::nullopt);
  EXPECT_EQ(taken(*other, "other", 1), "x");
}

// The page sends a call's later pieces at once, so they arrive in any order:
// each joins at its place, and the call runs when its last missing piece
// comes, whichever that is. A place is taken once and none follows the last.
TEST(HeldReplies, PiecesJoinInTheirPlacesWhateverOrderTheyComeIn) {
  struct Case {
    const char* name;
    std::vector<std::size_t> order;  // places 1..4 as they arrive; 4 is the last
  };
  for (const Case& c : std::vector<Case>{{"in order", {1, 2, 3, 4}},
                                         {"reversed", {4, 3, 2, 1}},
                                         {"last first", {4, 1, 2, 3}},
                                         {"middle last", {1, 3, 4, 2}}}) {
    SCOPED_TRACE(c.name);
    HeldReplies held;
    auto token = held.start_call("main", "0", {});
    ASSERT_TRUE(token);
    std::vector<std::string> joined;
    auto keep = [&](Result<std::string> r) { joined.push_back(r ? *r : "error: " + r.error()); };
    for (std::size_t place : c.order) {
      EXPECT_TRUE(joined.empty()) << "ran before piece " << place;
      std::string piece = "," + std::to_string(place);
      if (place == 4)
        ASSERT_TRUE(held.end_call(*token, "main", 4, piece, 16, keep));
      else
        ASSERT_TRUE(held.add_to_call(*token, "main", place, piece));
    }
    ASSERT_EQ(joined, std::vector<std::string>{"0,1,2,3,4"});
    EXPECT_EQ(held.held_bytes("main"), 0u);
  }
  HeldReplies held;
  auto token = held.start_call("main", "0", {});
  std::vector<std::string> joined;
  auto keep = [&](Result<std::string> r) { joined.push_back(r ? *r : "error: " + r.error()); };
  EXPECT_TRUE(held.add_to_call(*token, "main", 2, ",2"));
  EXPECT_FALSE(held.add_to_call(*token, "main", 2, ",again"));
  EXPECT_FALSE(held.add_to_call(*token, "main", 0, ",first again"));
  EXPECT_TRUE(held.end_call(*token, "main", 3, ",3", 0, keep));
  EXPECT_FALSE(held.end_call(*token, "main", 5, ",another last", 0, keep));
  EXPECT_FALSE(held.add_to_call(*token, "main", 4, ",past the last"));
  EXPECT_TRUE(joined.empty());
  EXPECT_TRUE(held.add_to_call(*token, "main", 1, ",1"));
  EXPECT_EQ(joined, std::vector<std::string>{"0,1,2,3"});

  // A last piece waiting for a middle one hears why the call was dropped.
  HeldReplies small({.bytes = 10});
  auto capped = small.start_call("main", "0", {});
  joined.clear();
  EXPECT_TRUE(small.end_call(*capped, "main", 2, ",2", 0, keep));
  EXPECT_FALSE(small.add_to_call(*capped, "main", 1, std::string(10, 'x')));
  EXPECT_EQ(joined, std::vector<std::string>{"error: IPC call refused: the window's unfinished calls and unfetched "
                                             "answers would hold more than 10 bytes"});
  EXPECT_EQ(small.held_bytes("main"), 0u);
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
  std::size_t place = 0;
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
        token = *started, place = 0;
      else
        EXPECT_EQ(
            started.error(),
            "IPC call refused: the window's unfinished calls and unfetched answers would hold more than 262144 bytes");
    } else if (what == "add") {
      ok = held.add_to_call(token, "main", ++place, piece).has_value();
    } else if (what == "last") {
      ok = held.end_call(token, "main", ++place, std::string(3 * IPC_LARGE_CALL, 'y'), 0,
                         [](Result<std::string>) { ADD_FAILURE() << "a refused last piece runs nothing"; })
               .has_value();
    } else if (what == "answer") {
      ok = held.reply_for("main", answer) != answer;
    } else {
      now += std::chrono::seconds(30);
      ok = !held.add_to_call(token, "main", ++place, "late");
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
