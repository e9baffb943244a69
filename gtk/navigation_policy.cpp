#include "gtk/navigation_policy.hpp"

#include <string_view>
#include <utility>

#include "base/url.hpp"
#include "gtk/gobject_ptr.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

constexpr const char* TARGET = "halvi_lib::shell";

bool external_scheme(const std::string& uri) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.rfind(s, 0) == 0) return true;
  return false;
}

void open_externally(const std::string& uri) {
  if (!external_scheme(uri)) return;
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    log::warn(TARGET, "Failed to open link in the default handler", {{"error", error ? error->message : ""}});
}

// A navigation that can only be meant for the main frame: a click or a form
// of the app's own document (its requests carry no referrer, see the scheme
// handler, or the dev server's), or one aimed at the top.
bool aimed_at_top(WebKitNavigationAction* action, const IpcBridge& bridge) {
  const char* target = webkit_navigation_action_get_frame_name(action);
  if (target && (std::string_view(target) == "_top" || std::string_view(target) == "_parent")) return true;
  auto type = webkit_navigation_action_get_navigation_type(action);
  if (type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && type != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
      type != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
    return false;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return !referrer || !*referrer || bridge.is_local(referrer);
}

NavigationKind kind_of(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::Link;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::Form;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::Reload;
    default:
      return NavigationKind::Other;
  }
}

// Answers what the page's stores came to: false when a save failed; a page
// without the hook has nothing to save.
constexpr const char* FLUSH_BEFORE_UNLOAD =
    "const flush = window.__HALVI__ && window.__HALVI__.flushBeforeUnload;\n"
    "return typeof flush === 'function' ? flush() : true;";
// Past the page's own limit on saving: a page that answers nothing by then
// cannot save, and the reload goes ahead.
constexpr guint FLUSH_WAIT_SECONDS = 8;

struct HeldNavigation {
  GObjectPtr<WebKitPolicyDecision> decision;
  GObjectPtr<GCancellable> cancel;
  guint timer = 0;
};

}  // namespace

std::string page_url(const config::AppContext& context, const std::string& path) {
  std::string p = path.empty() || path.front() != '/' ? "/" + path : path;
  if (context.dev_mode) return context.dev_url + p;
  return std::string(context.app_scheme) + "://localhost" + p;
}

bool NavigationPolicy::decide(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string uri = raw ? raw : "";
    if (bridge_.is_local(uri)) return false;
    // Last gate before a document of another origin would run in the main
    // frame: it is never committed.
    log::warn(TARGET, "Refused a page of another origin in the window", {{"origin", origin_of(uri)}});
    webkit_policy_decision_ignore(decision);
    open_externally(uri);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationAction a;
  a.uri = raw ? raw : "";
  a.kind = kind_of(webkit_navigation_action_get_navigation_type(action));
  a.user_gesture = webkit_navigation_action_is_user_gesture(action);
  a.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  a.aimed_at_top = aimed_at_top(action, bridge_);
  if (const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action)))
    a.method = method;
  a.redirect = webkit_navigation_action_is_redirect(action);
  // The document's address as the page sees it, after its own history moves.
  const char* shown = w.page_load_ > 0 ? webkit_web_view_get_uri(w.webview_) : nullptr;
  switch (w.navigation_->decide(a, shown ? shown : "")) {
    case NavigationVerdict::Allow:
      if (!bridge_.is_local(a.uri) || plugins_allow(w, a.uri)) return false;
      break;
    case NavigationVerdict::FlushThenAllow:
      if (bridge_.is_local(a.uri)) {
        if (!plugins_allow(w, a.uri)) break;
      } else {
        w.app_page_before_about_ = shown ? shown : "";
      }
      flush_then_use(w, decision);
      return true;
    case NavigationVerdict::Refuse:
      note_refused(a.uri);
      break;
    case NavigationVerdict::OpenOutside:
      webkit_policy_decision_ignore(decision);
      open_externally(a.uri);
      return true;
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

bool NavigationPolicy::plugins_allow(GtkAppWindow& w, const std::string& uri) {
  for (auto& p : plugins_)
    if (!p->on_navigation(app_, w.label_, uri)) return false;
  return true;
}

// A hostile frame may try again and again: its refusals reach the log seldom.
void NavigationPolicy::note_refused(const std::string& uri) {
  std::size_t left_out = 0;
  bool admitted = navigation_refusals_.admit(std::chrono::steady_clock::now(), left_out);
  if (left_out > 0) log::warn(TARGET, "Refused navigations not logged", {{"count", std::to_string(left_out)}});
  if (admitted)
    log::warn(TARGET, "Refused a navigation of the window that the app did not start",
              {{"target", cut_for_log(origin_of(uri))}});
}

void NavigationPolicy::flush_then_use(GtkAppWindow& w, WebKitPolicyDecision* decision) {
  auto* held = new HeldNavigation{GObjectPtr<WebKitPolicyDecision>::ref(decision),
                                  GObjectPtr<GCancellable>(g_cancellable_new())};
  held->timer = g_timeout_add_seconds(
      FLUSH_WAIT_SECONDS,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<HeldNavigation*>(data);
        h->timer = 0;
        g_cancellable_cancel(h->cancel.get());
        return G_SOURCE_REMOVE;
      },
      held);
  webkit_web_view_call_async_javascript_function(
      w.webview_, FLUSH_BEFORE_UNLOAD, -1, nullptr, nullptr, nullptr, held->cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HeldNavigation> h(static_cast<HeldNavigation*>(data));
        bool timed_out = h->timer == 0;
        if (h->timer) g_source_remove(h->timer);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) {
          // Its data would go with the page; the page stays.
          log::warn(TARGET, "Refused a reload: the page could not save its data");
          webkit_policy_decision_ignore(h->decision.get());
          return;
        }
        if (timed_out) log::warn(TARGET, "The page did not answer before its reload");
        webkit_policy_decision_use(h->decision.get());
      },
      held);
}

void NavigationPolicy::load_app(GtkAppWindow& w, const std::string& path) { load_page(w, page_url(context_, path)); }

void NavigationPolicy::load_page(GtkAppWindow& w, std::string uri) {
  w.navigation_->host_loads(uri);
  webkit_web_view_load_uri(w.webview_, uri.c_str());
}

void NavigationPolicy::page_committed(GtkAppWindow& w) {
  const char* raw = webkit_web_view_get_uri(w.webview_);
  std::string uri = raw ? raw : "";
  std::string back = std::exchange(w.app_page_before_about_, {});
  if (w.navigation_->may_commit(uri)) return;
  // Past the policy above only when a frame took the top to an about: page
  // without a click, after the app's stores were saved; the window goes back
  // to the app page it showed.
  log::error(TARGET, "A page the app did not open reached the window", {{"origin", origin_of(uri)}});
  webkit_web_view_stop_loading(w.webview_);
  load_page(w, bridge_.is_local(back) ? back : page_url(context_, "/"));
}

}  // namespace halvi::gtk
