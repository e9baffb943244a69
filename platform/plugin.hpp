#pragma once
// The shell's plugin interface. Plugins are registered with the shell in a
// fixed order; each hook has a do-nothing default. A plugin's commands live
// in the command registry (plugins/plugin_commands.hpp); a call reaches them
// with the plugin of its name.
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/json.hpp"

namespace halvi {

class ShellPlugin {
 public:
  virtual ~ShellPlugin() = default;
  virtual std::string name() const = 0;
  // Runs in the first instance before the toolkit has started: no GTK or
  // WebKit calls here.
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
};

}  // namespace halvi
