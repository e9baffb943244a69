#pragma once
// Which navigations may move a window: only the app's own document (or the
// host) replaces the page in its main frame. WebKit names neither the frame a
// navigation is for nor the frame that started it, so the rule works from what
// it does say: the target, the kind of navigation and whether a click drove it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvi::gtk {

enum class NavigationKind { Link, Form, BackForward, Reload, Other };

struct NavigationAction {
  std::string uri;
  NavigationKind kind = NavigationKind::Other;
  bool user_gesture = false;
  bool new_window = false;
  // Certainly meant for the main frame (by its target, or a click of the
  // app's own document).
  bool aimed_at_top = false;
  // The request's method when WebKit names it (a form may post), and
  // whether a server's redirect made this request.
  std::string method = "GET";
  bool redirect = false;
};

enum class NavigationVerdict {
  Allow,           // a frame's own navigation, or one the host started
  FlushThenAllow,  // the page reloads itself: its stores are saved first
  Refuse,
  OpenOutside,  // refused; the target goes to the desktop's default handler
};

class NavigationRule {
 public:
  explicit NavigationRule(std::function<bool(std::string_view)> is_local) : is_local_(std::move(is_local)) {}

  // The host loads `uri` into the window next (its first page, a recovery).
  void host_loads(std::string uri) { host_load_ = std::move(uri); }

  // `current` is the URI of the main frame's document, empty before the first.
  NavigationVerdict decide(const NavigationAction& action, std::string_view current);

  // Whether a document committed in the main frame may stay.
  bool may_commit(std::string_view uri) const;

  // Whether `action` only moves within the document `current` shows: a link
  // or a script going to a fragment of it, by GET. Nothing is replaced.
  static bool within_document(const NavigationAction& action, std::string_view current);

 private:
  std::function<bool(std::string_view)> is_local_;
  std::optional<std::string> host_load_;
};

}  // namespace halvi::gtk
