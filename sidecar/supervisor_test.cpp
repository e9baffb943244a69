#include "sidecar/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;
using ::testing::ElementsAre;

class ChildEvents : public ::testing::Test {
 protected:
  Runtime rt{2, 2};

  SupervisedChild start(const std::string& script, SupervisorLimits limits = {}) {
    auto p =
        spawn_process({.argv = {"/bin/sh", "-c", script}, .env = current_environment(), .new_process_group = true});
    EXPECT_TRUE(p) << p.error();
    return supervise(rt, std::move(*p), limits);
  }
};

TEST_F(ChildEvents, LinesEndingsAndTheLastLineWithoutLineFeed) {
  auto c = start(R"(printf 'a\r\nlone\rcr\n\n'; printf 'err one\nerr two' >&2; printf b)");
  auto events = collect(rt, c.events);
  EXPECT_THAT(lines_of(events, Lines::Stdout), ElementsAre("a", "lone\rcr", "", "b"));
  EXPECT_THAT(lines_of(events, Lines::Stderr), ElementsAre("err one", "err two"));
  // The final event comes after every line the child wrote.
  ASSERT_TRUE(std::holds_alternative<Terminated>(events.back()));
  EXPECT_EQ(std::get<Terminated>(events.back()).payload, (TerminatedPayload{0, std::nullopt}));
}

TEST_F(ChildEvents, InvalidUtf8IsReplacedAndReadingGoesOn) {
  auto c = start(R"(printf 'bad \377\376 x\n' >&2; printf 'caf\303\251\n' >&2; printf 'out\n')");
  auto events = collect(rt, c.events);
  EXPECT_THAT(lines_of(events, Lines::Stderr), ElementsAre("bad \xEF\xBF\xBD\xEF\xBF\xBD x", "caf\xC3\xA9"));
  EXPECT_THAT(lines_of(events, Lines::Stdout), ElementsAre("out"));
  for (auto& e : events) EXPECT_FALSE(std::holds_alternative<Error>(e));
}

TEST_F(ChildEvents, LongLinesCrossTheBufferAndHugeOnesArriveInPieces) {
  auto c = start("head -c 100000 /dev/zero | tr '\\0' x; echo; head -c 2500000 /dev/zero | tr '\\0' y; echo");
  auto lines = lines_of(collect(rt, c.events), Lines::Stdout);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(100000, 'x'));
  EXPECT_EQ(lines[1].size(), MAX_LINE_BYTES);
  EXPECT_EQ(lines[2].size(), MAX_LINE_BYTES);
  EXPECT_EQ(lines[1] + lines[2] + lines[3], std::string(2500000, 'y'));
}

TEST_F(ChildEvents, TerminationByCodeAndBySignal) {
  struct Case {
    const char* script;
    TerminatedPayload expected;
  } cases[] = {
      {"exit 127", {127, std::nullopt}},
      {"exit 0", {0, std::nullopt}},
      {"kill -KILL $$", {std::nullopt, 9}},
  };
  for (auto& c : cases) {
    auto child = start(c.script);
    EXPECT_EQ(termination(collect(rt, child.events)), c.expected) << c.script;
  }
}

TEST_F(ChildEvents, StopOfAChildThatExitsOnSigterm) {
  auto c = start("echo up; sleep 30");
  ASSERT_TRUE(wait_for_line(rt, c.events, "up"));
  ASSERT_TRUE(c.child.kill());
  auto events = collect(rt, c.events);
  // Ended by the SIGTERM itself, with no SIGKILL after a grace.
  EXPECT_EQ(termination(events), (TerminatedPayload{std::nullopt, 15}));
  EXPECT_EQ(c.child.kill().error(), "channel closed");
}

TEST_F(ChildEvents, ChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
  auto c = start("trap '' TERM; echo up; while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_for_line(rt, c.events, "up"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.child.kill());
  auto events = collect(rt, c.events);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(termination(events), (TerminatedPayload{std::nullopt, 9}));
  // The SIGKILL waits for the whole grace of 2 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
}

TEST_F(ChildEvents, OnlyTheFirstStopRequestIsActedOn) {
  auto c = start("trap 'echo term' TERM; echo up; while :; do sleep 0.05; done",
                 {std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  ASSERT_TRUE(wait_for_line(rt, c.events, "up"));
  ASSERT_TRUE(c.child.kill());
  // Once the child has its SIGTERM the supervisor reads no more requests:
  // one more waits unread in the slot, the next finds it full.
  ASSERT_TRUE(wait_for_line(rt, c.events, "term"));
  EXPECT_TRUE(c.child.kill());
  EXPECT_EQ(c.child.kill().error(), "no available capacity");
  auto events = collect(rt, c.events);
  EXPECT_EQ(termination(events), (TerminatedPayload{std::nullopt, 9}));
  EXPECT_THAT(lines_of(events, Lines::Stdout), ::testing::Not(::testing::Contains("term")));
}

TEST_F(ChildEvents, TheForcedKillReachesGrandchildren) {
  // The grandchild ignores SIGTERM like its parent.
  auto c =
      start("trap '' TERM; sleep 60 & echo $!; wait", {std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  auto first = next_event(rt, c.events);
  pid_t grandchild = std::stoi(std::get<Stdout>(*first).line);
  ASSERT_TRUE(c.child.kill());
  EXPECT_EQ(termination(collect(rt, c.events)), (TerminatedPayload{std::nullopt, 9}));
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST_F(ChildEvents, TheForcedKillReachesTheGroupAfterTheLeaderHasExited) {
  // The leader leaves on SIGTERM; its child ignores it and keeps the group alive.
  // Each trap is set before the grandchild prints its pid: the kill may
  // follow at once, and only a grandchild that outlives its SIGTERM needs
  // the forced kill of the group.
  auto c =
      start("trap 'exit 3' TERM; sh -c \"trap '' TERM; echo \\$\\$; exec sleep 60\" & while :; do sleep 0.05; done",
            {std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  pid_t grandchild = std::stoi(std::get<Stdout>(*next_event(rt, c.events)).line);
  ASSERT_TRUE(c.child.kill());
  auto events = collect(rt, c.events);
  EXPECT_EQ(termination(events), (TerminatedPayload{3, std::nullopt}));
  EXPECT_TRUE(c.child.supervisor_end()->wait_for(LIMIT));
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST_F(ChildEvents, AnEndedLeaderHoldsItsGroupsIdUntilTheGroupIsGone) {
  // The shell leaves at once; its background sleep keeps the group.
  auto c = start("sleep 60 & echo $!; exit 4");
  const std::string leader_stat = "/proc/" + std::to_string(c.child.pgid()) + "/stat";
  // The line and the end come in either order.
  pid_t member = -1;
  std::optional<TerminatedPayload> ended;
  while (member < 0 || !ended) {
    auto e = next_event(rt, c.events);
    ASSERT_TRUE(e);
    if (auto* line = std::get_if<Stdout>(&*e)) member = std::stoi(line->line);
    if (auto* t = std::get_if<Terminated>(&*e)) ended = t->payload;
  }
  EXPECT_EQ(ended, (TerminatedPayload{4, std::nullopt}));
  // Reported, yet unreaped while the group lives: no other group can take
  // the id the stop below signals.
  auto stat = read_process_stat(leader_stat);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'Z');
  ASSERT_TRUE(c.child.kill());
  collect(rt, c.events);
  EXPECT_TRUE(c.child.supervisor_end()->wait_for(LIMIT));
  EXPECT_TRUE(wait_gone(member));
  EXPECT_FALSE(read_process_stat(leader_stat));
}

TEST_F(ChildEvents, DroppingEveryHandleLeavesTheChildRunningAndDropsNothingOnTheFloor) {
  std::optional<SupervisedChild> c = start("read line < /dev/null; echo one; sleep 0.2; echo two");
  auto stream = std::move(c->events);
  c.reset();  // every CommandChild copy gone: nobody can ask for a stop
  auto events = collect(rt, stream);
  EXPECT_THAT(lines_of(events, Lines::Stdout), ElementsAre("one", "two"));
  EXPECT_EQ(termination(events), (TerminatedPayload{0, std::nullopt}));
}

TEST_F(ChildEvents, AConsumerThatGoesAwayDoesNotStallTheChild) {
  // Far more than the channel and the pipe hold together.
  auto c = start("i=0; while [ $i -lt 3000 ]; do echo line $i; i=$((i+1)); done; echo done >&2");
  auto end = c.child.supervisor_end();
  { auto gone = std::move(c.events); }
  EXPECT_TRUE(end->wait_for(LIMIT));
}

}  // namespace
}  // namespace halvi::sidecar
