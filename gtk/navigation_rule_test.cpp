#include "gtk/navigation_rule.hpp"

#include <gtest/gtest.h>

namespace halvi::gtk {
namespace {

constexpr const char* APP = "halvi-app://localhost/";
constexpr const char* FOREIGN = "http://127.0.0.1:5173/";

NavigationRule make_rule() {
  return NavigationRule([](std::string_view uri) { return uri.rfind("halvi-app://localhost/", 0) == 0; });
}

using K = NavigationKind;
using V = NavigationVerdict;

TEST(NavigationRule, DecisionTable) {
  struct Row {
    const char* name;
    NavigationAction action;
    const char* current;
    V verdict;
  } rows[] = {
      // The app's own reload, once there is a page whose stores can be saved.
      {"reload", {APP, K::Reload}, APP, V::FlushThenAllow},
      {"reload of a page at another path",
       {"halvi-app://localhost/x?y", K::Reload},
       "halvi-app://localhost/x?y",
       V::FlushThenAllow},
      {"reload before any page", {APP, K::Reload}, "", V::Allow},
      // A frame moving the top to an app page, with or without a click, and
      // every other way into the app that is not a reload.
      {"script, no click", {"halvi-app://localhost/?from=frame", K::Other}, APP, V::Refuse},
      {"same page, no click", {APP, K::Other}, APP, V::Refuse},
      {"link with a click", {APP, K::Link, true}, APP, V::Refuse},
      {"form", {APP, K::Form, true}, APP, V::Refuse},
      {"history", {"halvi-app://localhost/before", K::BackForward}, APP, V::Refuse},
      {"history to a fragment", {"halvi-app://localhost/#x", K::BackForward}, APP, V::Refuse},
      {"a frame's redirect into the app", {"halvi-app://localhost/", K::Other}, "", V::Refuse},
      // Jumps within the shown document.
      {"fragment", {"halvi-app://localhost/p#x", K::Other}, "halvi-app://localhost/p", V::Allow},
      {"fragment to fragment", {"halvi-app://localhost/p#y", K::Link, true}, "halvi-app://localhost/p#x", V::Allow},
      {"fragment of another page", {"halvi-app://localhost/q#x", K::Other}, "halvi-app://localhost/p", V::Refuse},
      // A form or a post loads the document anew, whatever its fragment; so
      // does a server's redirect.
      {"fragment, clicked POST form at the top",
       {"halvi-app://localhost/p#x", K::Form, true, false, true, "POST"},
       "halvi-app://localhost/p",
       V::Refuse},
      {"fragment, GET form", {"halvi-app://localhost/p#x", K::Form, true}, "halvi-app://localhost/p", V::Refuse},
      {"fragment, a post by script",
       {"halvi-app://localhost/p#x", K::Other, false, false, false, "POST"},
       "halvi-app://localhost/p",
       V::Refuse},
      {"fragment, a redirect",
       {"halvi-app://localhost/p#x", K::Other, false, false, false, "GET", true},
       "halvi-app://localhost/p",
       V::Refuse},
      {"reload of a page with a fragment",
       {"halvi-app://localhost/p#x", K::Reload},
       "halvi-app://localhost/p#x",
       V::FlushThenAllow},
      // about: pages: the top needs a click, but the move may come long
      // after it. A frame's about:blank is refused with it while the app's
      // page shows; a srcdoc frame must load, so the app's stores are saved
      // first.
      {"about:blank, no click", {"about:blank", K::Other}, APP, V::Refuse},
      {"about:blank with a fragment, no click", {"about:blank#x", K::Other}, APP, V::Refuse},
      {"a frame's srcdoc", {"about:srcdoc", K::Other}, APP, V::FlushThenAllow},
      {"a frame's srcdoc, upper case", {"ABOUT:SRCDOC?x", K::Other}, APP, V::FlushThenAllow},
      {"about:srcdocx is not srcdoc", {"about:srcdocx", K::Other}, APP, V::Refuse},
      {"about:blank before any page", {"about:blank", K::Other}, "", V::Allow},
      {"about:blank with no app page shown", {"about:blank", K::Other}, "about:blank", V::Allow},
      {"about:blank, link with a click", {"about:blank", K::Link, true}, APP, V::Refuse},
      {"about:blank, script after a click", {"about:blank", K::Other, true}, APP, V::Refuse},
      {"about:srcdoc with a click", {"about:srcdoc", K::Link, true}, APP, V::Refuse},
      {"upper-case about:", {"ABOUT:blank#x", K::Link, true}, APP, V::Refuse},
      // Other origins: a frame's own page, or the main frame's and refused.
      {"a preview's page", {FOREIGN, K::Other}, APP, V::Allow},
      {"a preview's link", {FOREIGN, K::Link, true}, APP, V::Allow},
      {"aimed at the top", {FOREIGN, K::Link, true, false, true}, APP, V::OpenOutside},
      {"new window", {FOREIGN, K::Other, true, true}, APP, V::OpenOutside},
      {"new window of the app", {APP, K::Other, true, true}, APP, V::OpenOutside},
      {"data: at the top", {"data:text/html,hi", K::Link, true, false, true}, APP, V::OpenOutside},
  };
  for (auto& row : rows) {
    auto rule = make_rule();
    EXPECT_EQ(rule.decide(row.action, row.current), row.verdict) << row.name;
  }
}

TEST(NavigationRule, TheHostsOwnLoadPassesOnce) {
  auto rule = make_rule();
  rule.host_loads(APP);
  // Someone else's navigation to another page does not use it up.
  EXPECT_EQ(rule.decide({"halvi-app://localhost/other", K::Other}, ""), V::Refuse);
  EXPECT_EQ(rule.decide({APP, K::Other}, ""), V::Allow);
  EXPECT_EQ(rule.decide({APP, K::Other}, APP), V::Refuse);
}

TEST(NavigationRule, OnlyTheAppsPagesMayStayInTheMainFrame) {
  auto rule = make_rule();
  EXPECT_TRUE(rule.may_commit(APP));
  EXPECT_TRUE(rule.may_commit("halvi-app://localhost/x#y"));
  EXPECT_TRUE(rule.may_commit(""));
  for (const char* uri : {"about:blank", "about:srcdoc", FOREIGN, "data:text/html,hi", "halvi-app://other/"})
    EXPECT_FALSE(rule.may_commit(uri)) << uri;
}

}  // namespace
}  // namespace halvi::gtk
