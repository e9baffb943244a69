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
      {"reload", {APP, K::reload}, APP, V::flush_then_allow},
      {"reload of a page at another path",
       {"halvi-app://localhost/x?y", K::reload},
       "halvi-app://localhost/x?y",
       V::flush_then_allow},
      {"reload before any page", {APP, K::reload}, "", V::allow},
      // A frame moving the top to an app page, with or without a click, and
      // every other way into the app that is not a reload.
      {"script, no click", {"halvi-app://localhost/?from=frame", K::other}, APP, V::refuse},
      {"same page, no click", {APP, K::other}, APP, V::refuse},
      {"link with a click", {APP, K::link, true}, APP, V::refuse},
      {"form", {APP, K::form, true}, APP, V::refuse},
      {"history", {"halvi-app://localhost/before", K::back_forward}, APP, V::refuse},
      {"history to a fragment", {"halvi-app://localhost/#x", K::back_forward}, APP, V::refuse},
      {"a frame's redirect into the app", {"halvi-app://localhost/", K::other}, "", V::refuse},
      // Jumps within the shown document.
      {"fragment", {"halvi-app://localhost/p#x", K::other}, "halvi-app://localhost/p", V::allow},
      {"fragment to fragment", {"halvi-app://localhost/p#y", K::link, true}, "halvi-app://localhost/p#x", V::allow},
      {"fragment of another page", {"halvi-app://localhost/q#x", K::other}, "halvi-app://localhost/p", V::refuse},
      // about: pages: a frame's own load has no click; the top needs one, but
      // may come long after it, so the app's stores are saved first.
      {"a frame's about:blank", {"about:blank", K::other}, APP, V::flush_then_allow},
      {"a frame's srcdoc", {"about:srcdoc", K::other}, APP, V::flush_then_allow},
      {"about:blank before any page", {"about:blank", K::other}, "", V::allow},
      {"about:blank with no app page shown", {"about:blank", K::other}, "about:blank", V::allow},
      {"about:blank, link with a click", {"about:blank", K::link, true}, APP, V::refuse},
      {"about:blank, script after a click", {"about:blank", K::other, true}, APP, V::refuse},
      {"about:srcdoc with a click", {"about:srcdoc", K::link, true}, APP, V::refuse},
      {"upper-case about:", {"ABOUT:blank#x", K::link, true}, APP, V::refuse},
      // Other origins: a frame's own page, or the main frame's and refused.
      {"a preview's page", {FOREIGN, K::other}, APP, V::allow},
      {"a preview's link", {FOREIGN, K::link, true}, APP, V::allow},
      {"aimed at the top", {FOREIGN, K::link, true, false, true}, APP, V::open_outside},
      {"new window", {FOREIGN, K::other, true, true}, APP, V::open_outside},
      {"new window of the app", {APP, K::other, true, true}, APP, V::open_outside},
      {"data: at the top", {"data:text/html,hi", K::link, true, false, true}, APP, V::open_outside},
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
  EXPECT_EQ(rule.decide({"halvi-app://localhost/other", K::other}, ""), V::refuse);
  EXPECT_EQ(rule.decide({APP, K::other}, ""), V::allow);
  EXPECT_EQ(rule.decide({APP, K::other}, APP), V::refuse);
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
