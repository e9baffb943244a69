#pragma once
// The shell's plugin interface. Plugins are registered with the shell in a
// fixed order; each hook has a do-nothing default.
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/json.hpp"

namespace halvi {

// A "plugin:NAME|CMD" call that passed the capability check.
struct PluginCall {
  std::string plugin;
  std::string command;
  Json args = Json::object();
  std::string window;
  std::vector<std::string> scope;           // the command's own scope entries
  std::vector<std::string> plugin_scope;    // the plugin-wide scope
  std::function<void(Result<Json>)> reply;  // once, on the main thread
};

class ShellPlugin {
 public:
  virtual ~ShellPlugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> initialize(App&) { return {}; }
  // Script injected at document start into every window's main frame.
  virtual std::optional<std::string> initialization_script() const { return std::nullopt; }
  // Toolkit objects are passed opaquely (GtkWindow*, WebKitWebView*).
  virtual void window_created(App&, const std::string& /*label*/, void* /*gtk_window*/, void* /*webview*/) {}
  virtual void webview_created(App&, const std::string& /*label*/, void* /*webview*/) {}
  // Answers false to stop a navigation.
  virtual bool on_navigation(App&, const std::string& /*label*/, const std::string& /*url*/) { return true; }
  virtual void on_page_load(App&, const std::string& /*label*/, const std::string& /*url*/) {}
  virtual void on_exit(App&) {}
  // Handles this plugin's commands; false when the command is not built.
  virtual bool handle(App&, PluginCall&) { return false; }
};

}  // namespace halvi
