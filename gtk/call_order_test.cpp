/*
 * Plays scripted arrivals into CallOrder and compares a log of what ran with what should have run.
 * A call adds its label to the log the moment it runs, so the log after a step shows what that
 * step released. Steps of one case share a CallOrder and build on each other; each case starts
 * with a new one.
 */
#include "gtk/call_order.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvi::gtk {
namespace {

// Calls arrive in any order; each row is one arrival (or a call the host
// dropped) and the calls that must have run once it is handled.
TEST(CallOrder, APagesCallsRunInTheOrderItMadeThemWhateverOrderTheyArrive) {
  struct Step {
    char kind;  // 'a' a call arrives, 's' the host dropped it
    std::string page;
    std::uint64_t seq;
    // The result expected from admit: true also for a call that only waits, false for a place
    // already taken. Not looked at for 's' steps, as skip returns nothing.
    bool placed;
    std::vector<std::string> ran;  // everything run so far
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  auto a = [](std::string page, std::uint64_t seq, std::vector<std::string> ran, bool placed = true) {
    return Step{'a', std::move(page), seq, placed, std::move(ran)};
  };
  auto s = [](std::string page, std::uint64_t seq, std::vector<std::string> ran) {
    return Step{'s', std::move(page), seq, true, std::move(ran)};
  };
  // In the overtaken case places 2 and 3 wait while the next place is 1; the arrival of 1 runs it
  // and then drains 2 and 3, so 4 runs at once.
  for (const Case& c : std::vector<Case>{
           {"in order", {a("p", 1, {"p1"}), a("p", 2, {"p1", "p2"})}},
           {"a large first call overtaken by two small ones",
            {a("p", 2, {}), a("p", 3, {}), a("p", 1, {"p1", "p2", "p3"}), a("p", 4, {"p1", "p2", "p3", "p4"})}},
           {"a call the host dropped holds nothing back",
            {a("p", 1, {"p1"}), a("p", 3, {"p1"}), s("p", 2, {"p1", "p3"}), a("p", 4, {"p1", "p3", "p4"})}},
           {"a page's first calls dropped before any other came", {s("p", 1, {}), s("p", 2, {}), a("p", 3, {"p3"})}},
           {"a place taken twice, or one dropped, is refused",
            {a("p", 1, {"p1"}), a("p", 1, {"p1"}, false), s("p", 2, {"p1"}), a("p", 2, {"p1"}, false),
             a("p", 4, {"p1"}), a("p", 4, {"p1"}, false), a("p", 3, {"p1", "p3", "p4"})}},
           {"a new page starts its own order; what the old one left waiting runs, not lost",
            {a("old", 1, {"old1"}), a("old", 3, {"old1"}), a("new", 2, {"old1", "old3"}),
             a("new", 1, {"old1", "old3", "new1", "new2"})}},
           {"a late call of a page that has gone runs at once and leaves the new order alone",
            {a("old", 1, {"old1"}), a("new", 1, {"old1", "new1"}), a("old", 7, {"old1", "new1", "old7"}),
             a("new", 3, {"old1", "new1", "old7"}), a("new", 2, {"old1", "new1", "old7", "new2", "new3"})}},
           {"a dropped call of a page that has gone changes nothing",
            {a("old", 1, {"old1"}), a("new", 2, {"old1"}), s("old", 5, {"old1"}),
             a("new", 1, {"old1", "new1", "new2"})}},
       }) {
    SCOPED_TRACE(c.name);
    CallOrder order;
    std::vector<std::string> ran;
    for (const Step& step : c.steps) {
      // Captured by value below, since a waiting call may run in a later step, when this string is
      // gone.
      std::string label = step.page + std::to_string(step.seq);
      if (step.kind == 'a')
        EXPECT_EQ(order.admit("main", step.page, step.seq, [&ran, label] { ran.push_back(label); }), step.placed)
            << label;
      else
        order.skip("main", step.page, step.seq);
      // Checked after each step, so a call that runs too early fails here even if the final order
      // is right.
      EXPECT_EQ(ran, step.ran) << "after " << step.kind << " " << label;
    }
  }
}

TEST(CallOrder, WindowsKeepOrdersOfTheirOwn) {
  CallOrder order;
  std::vector<std::string> ran;
  // Both windows use the page id "p", so only the window's name keeps this waiting place 2 apart
  // from the other's place 1.
  EXPECT_TRUE(order.admit("main", "p", 2, [&] { ran.push_back("main2"); }));
  EXPECT_TRUE(order.admit("other", "p", 1, [&] { ran.push_back("other1"); }));
  EXPECT_EQ(order.waiting("main"), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"other1"});
}

}  // namespace
}  // namespace halvi::gtk
