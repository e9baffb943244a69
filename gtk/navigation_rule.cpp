#include "gtk/navigation_rule.hpp"

#include "gtk/ipc_bridge.hpp"

namespace halvi::gtk {

namespace {

bool is_about(std::string_view uri) { return origin_of(uri) == "about:"; }

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace

NavigationVerdict NavigationRule::decide(const NavigationAction& a, std::string_view current) {
  if (a.new_window) return NavigationVerdict::OpenOutside;
  // Frames load about:blank and srcdoc documents by themselves, without a
  // click. A frame of another origin can take the top there only after one
  // (WebKit asks for it), so that is refused wherever it was aimed. Without a
  // click it may still be the top, moved by a frame clicked a while ago: the
  // app's stores are saved before it goes ahead, and a commit in the main
  // frame brings the app back.
  if (is_about(a.uri)) {
    if (a.user_gesture) return NavigationVerdict::Refuse;
    return !current.empty() && is_local_(current) ? NavigationVerdict::FlushThenAllow : NavigationVerdict::Allow;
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
    // A jump within the document the window shows replaces nothing.
    if (a.kind != NavigationKind::BackForward && a.uri.find('#') != std::string::npos && !current.empty() &&
        without_fragment(a.uri) == without_fragment(current))
      return NavigationVerdict::Allow;
    return NavigationVerdict::Refuse;
  }
  // Another origin: a frame may go there; the main frame never does (if it
  // is not certain here, the response is stopped).
  return a.aimed_at_top ? NavigationVerdict::OpenOutside : NavigationVerdict::Allow;
}

bool NavigationRule::may_commit(std::string_view uri) const { return uri.empty() || is_local_(uri); }

}  // namespace halvi::gtk
