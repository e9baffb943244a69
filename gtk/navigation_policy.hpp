#pragma once
// Where a window may go: WebKit's policy decisions judged by the window's
// NavigationRule, the plugins and the app's origins; links for the desktop
// go to its default handler, and the page saves its stores before a reload.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/windows.hpp"
#include "platform/app.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

// The address of an app page: under the dev server in dev mode, else under
// the app's scheme.
std::string page_url(const config::AppContext& context, const std::string& path);

class NavigationPolicy {
 public:
  NavigationPolicy(const config::AppContext& context, App& app, const IpcBridge& bridge,
                   const std::vector<std::shared_ptr<ShellPlugin>>& plugins)
      : context_(context), app_(app), bridge_(bridge), plugins_(plugins) {}

  // True when the decision was taken (or held), false for WebKit's default.
  bool decide(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // A document the policy let through reached the main frame: one the app
  // did not open sends the window back to its app page.
  void page_committed(GtkAppWindow& w);
  void load_app(GtkAppWindow& w, const std::string& path);

 private:
  // Lets the page save its stores, then lets `decision` go ahead (or not,
  // when the page could not save).
  void flush_then_use(GtkAppWindow& w, WebKitPolicyDecision* decision);
  bool plugins_allow(GtkAppWindow& w, const std::string& uri);
  void note_refused(const std::string& uri);
  void load_page(GtkAppWindow& w, std::string uri);

  const config::AppContext& context_;
  App& app_;
  const IpcBridge& bridge_;
  const std::vector<std::shared_ptr<ShellPlugin>>& plugins_;
  IpcBridge::RefusalLog navigation_refusals_;
};

}  // namespace halvi::gtk
