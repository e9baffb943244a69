#pragma once
// The GTK application: the event loop, single instance and the run's start
// and end. It owns the parts that do the rest: the windows, the schemes the
// pages load from, the page's messages, the navigation policy and test
// automation.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "gtk/automation.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/navigation_policy.hpp"
#include "gtk/page_messages.hpp"
#include "gtk/page_schemes.hpp"
#include "gtk/windows.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/instance_lock.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

// The application object's start (first instance only); see application.cpp.
void application_startup(GApplication* gapp);

class Application : private WindowEvents {
 public:
  // `bridge_key` is the secret the page's scripts present on every call.
  Application(const config::AppContext& context, App& app, const ipc::CommandRegistry& registry,
              std::string bridge_key);
  ~Application() override;

  void add_plugin(std::shared_ptr<ShellPlugin> plugin);
  void register_scheme(std::string scheme, SchemeHandler handler);

  std::function<void(App&)> setup;
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<void(App&)> on_exit;

  // Runs the event loop until the application exits; answers the exit code.
  int run(int argc, char** argv);

  // Creates a window with its webview and loads its page (main thread).
  Result<std::shared_ptr<GtkAppWindow>> create_window(const WindowOptions& options);
  std::shared_ptr<GtkAppWindow> find_window(const std::string& label) const { return windows_.find(label); }

  std::string page_url(const std::string& path) const { return gtk::page_url(context_, path); }
  const config::AppContext& context() const { return context_; }
  App& app() { return app_; }
  IpcBridge& bridge() { return *bridge_; }
  const std::vector<std::string>& launch_args() const { return launch_args_; }

  void quit(int code);

 private:
  friend void application_startup(GApplication* gapp);
  // Before the toolkit starts: plugins and the setup hook.
  void start_app();
  // With no session bus to hand a launch over: one host per data directory,
  // or this launch ends here.
  void lock_data_directory();
  // The toolkit cannot start (no display): the app's exit steps, then the
  // process ends at once with `status`, running no exit handlers under the
  // start-up task.
  [[noreturn]] void end_without_toolkit(int status);
  // Once the toolkit is up: the icon and the web context.
  void on_startup();
  // The web context: its data manager, then the schemes, automation and the
  // refusal of downloads.
  void setup_web_context();
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer);

  void message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) override;
  bool decide_policy(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) override;
  void page_committed(GtkAppWindow& w) override;

  const config::AppContext& context_;
  App& app_;
  std::unique_ptr<IpcBridge> bridge_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
  // Before the parts: they go first (automation lets go of its session
  // before the web context ends it).
  GObjectPtr<GtkApplication> gapp_;
  GObjectPtr<WebKitWebContext> web_context_;
  Windows windows_;
  PageMessages messages_;
  NavigationPolicy policy_;
  PageSchemes schemes_;
  Automation automation_;
  std::vector<std::string> launch_args_;
  std::optional<InstanceLock> instance_lock_;
  bool started_ = false;
  bool held_ = false;
  int exit_code_ = 0;
  MainPoster poster_;
};

}  // namespace halvi::gtk
