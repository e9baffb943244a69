#pragma once
// Test automation: with HALVI_WEBVIEW_AUTOMATION=1 a WebDriver session may
// drive the main window, and the session's end closes it.
#include <webkit2/webkit2.h>

#include "config/app_context.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/windows.hpp"

namespace halvi::gtk {

class Automation {
 public:
  Automation(const config::AppContext& context, const Windows& windows);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Whether this run lets a driver in (read from the environment at start).
  bool enabled() const { return enabled_; }
  // Lets sessions in on `ctx`, when enabled.
  void allow_on(WebKitWebContext* ctx);

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static void on_ended(gpointer data, GObject* session);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  const config::AppContext& context_;
  const Windows& windows_;
  bool enabled_ = false;
  // The WebDriver session while it lasts.
  WebKitAutomationSession* session_ = nullptr;
  MainPoster poster_;
};

}  // namespace halvi::gtk
