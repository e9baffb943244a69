/*
 * Lets a WebDriver session drive the existing main window instead of opening one of its own. The
 * switch is read once, at construction; allow_on then permits automation on the web context and
 * listens for a session. A session that starts is given the program's name and version, and its
 * request for a web view is answered with that of "main". A weak reference reports the session's
 * end, which asks that window to close.
 */
#include "gtk/automation.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

constexpr const char* TARGET = "halvi_lib::shell";

// "1.3.25" as three numbers; missing or unreadable parts are 0.
std::tuple<guint, guint, guint> version_numbers(const std::string& version) {
  guint parts[3] = {0, 0, 0};
  // Reading stops at the first part that is no number: "2.x.7" gives 2, 0, 0.
  std::sscanf(version.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  return {parts[0], parts[1], parts[2]};
}

// What a WebDriver session reports of the program.
void set_application_info(WebKitAutomationSession* session, const config::AppContext& context) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, context.product_name.c_str());
  auto [major, minor, micro] = version_numbers(context.version);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
}

}  // namespace

Automation::Automation(const config::AppContext& context, const Windows& windows)
    : context_(context), windows_(windows) {
  const char* automation = std::getenv("HALVI_WEBVIEW_AUTOMATION");
  // Exactly "1" enables it; an unset variable or "true" does not.
  enabled_ = automation && std::string(automation) == "1";
}

Automation::~Automation() {
  // A session that outlives this object would otherwise call on_ended with a dangling pointer.
  if (session_) g_object_weak_unref(G_OBJECT(session_), on_ended, this);
}

void Automation::allow_on(WebKitWebContext* ctx) {
  if (!enabled_) return;
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_started), this);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  set_application_info(session, self->context_);
  // The driver went away (its session ended or it died): the
  // window closes the ordinary way instead of idling unseen.
  self->session_ = session;
  // Keeps no session alive: it only reports the end, where session_ is cleared.
  g_object_weak_ref(G_OBJECT(session), on_ended, self);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

void Automation::on_ended(gpointer data, GObject*) {
  auto* self = static_cast<Automation*>(data);
  self->session_ = nullptr;
  log::info(TARGET, "Automation session ended");
  self->poster_.post([self] {
    if (auto w = self->windows_.find("main"); w && w->gtk_window()) gtk_window_close(w->gtk_window());
  });
}

WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Automation*>(data);
  // The start-up task creates "main"; wait for it.
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!self->windows_.find("main") && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Looked up again because the wait also ends at its deadline, and then there may be no view to
  // give.
  auto w = self->windows_.find("main");
  return w ? w->webview() : nullptr;
}

}  // namespace halvi::gtk
