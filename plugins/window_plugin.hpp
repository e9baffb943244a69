#pragma once
// The window, webview and operating-system plugins: what the page asks of
// its window (focus, show, unminimise, the title-bar actions), the zoom of
// its webview, and which system it runs on.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "gtk/windows.hpp"
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

// The toolkit window of a label, or the error naming it.
Result<std::shared_ptr<gtk::GtkAppWindow>> toolkit_window(App& app, const std::string& label);

class WindowPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "window"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

class WebviewPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "webview"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

class OsPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "os"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins
