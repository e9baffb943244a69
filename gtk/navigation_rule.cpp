#include "gtk/navigation_rule.hpp"

#include <algorithm>
#include <cctype>

#include "base/url.hpp"

namespace halvi::gtk {

namespace {

bool is_about(std::string_view uri) { return origin_of(uri) == "about:"; }

// "about:srcdoc", in any case, with or without a query or a fragment.
bool is_srcdoc(std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  constexpr std::string_view SRCDOC = "about:srcdoc";
  return path.size() == SRCDOC.size() && std::equal(path.begin(), path.end(), SRCDOC.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace

NavigationVerdict NavigationRule::decide(const NavigationAction& a, std::string_view current) {
  if (a.new_window) return NavigationVerdict::OpenOutside;
  // A frame of another origin can take the top to an about: page only after
  // a click (WebKit asks for one), so one with a click is refused wherever it
  // was aimed. Without a click it may still be the top, moved by a frame
  // clicked a while ago, and WebKit does not say which frame is moved. A
  // frame's own about:blank shows what its first, empty document showed, so
  // it is refused too while the app's page is up; a srcdoc frame needs its
  // load, so there the app's stores are saved before it goes ahead, and a
  // commit in the main frame brings the app back.
  if (is_about(a.uri)) {
    if (a.user_gesture) return NavigationVerdict::Refuse;
    if (current.empty() || !is_local_(current)) return NavigationVerdict::Allow;
    return is_srcdoc(a.uri) ? NavigationVerdict::FlushThenAllow : NavigationVerdict::Refuse;
  }
  if (is_local_(a.uri)) {
    // No frame shows the app's pages but the main one: a navigation to one is
    // the main frame's, and whoever may start it is the question. WebKit lets
    // a frame of another origin take the top to the top's own origin without
    // a click, but not reload it.
    if (host_load_ && *host_load_ == a.uri) {
      host_load_.reset();
      return NavigationVerdict::Allow;
    }
    if (a.kind == NavigationKind::Reload)
      return current.empty() ? NavigationVerdict::Allow : NavigationVerdict::FlushThenAllow;
    // A jump within the document the window shows replaces nothing; a form
    // or a post to the same address would load it anew.
    if (within_document(a, current)) return NavigationVerdict::Allow;
    return NavigationVerdict::Refuse;
  }
  // Another origin: a frame may go there; the main frame never does (if it
  // is not certain here, the response is stopped).
  return a.aimed_at_top ? NavigationVerdict::OpenOutside : NavigationVerdict::Allow;
}

bool NavigationRule::within_document(const NavigationAction& a, std::string_view current) {
  if (a.kind != NavigationKind::Link && a.kind != NavigationKind::Other) return false;
  if (a.redirect || a.method != "GET") return false;
  return a.uri.find('#') != std::string::npos && !current.empty() &&
         without_fragment(a.uri) == without_fragment(current);
}

bool NavigationRule::may_commit(std::string_view uri) const { return uri.empty() || is_local_(uri); }

}  // namespace halvi::gtk
