#pragma once
// The GTK application on GTK 3 + WebKitGTK: the event loop, single
// instance, windows with their webviews, custom schemes and the IPC bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/ipc_scheme.hpp"
#include "gtk/navigation_rule.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/instance_lock.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

struct SchemeResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request of a registered scheme; `respond` may be called later
// from any thread (it hops to the main thread).
using SchemeHandler = std::function<void(const std::string& uri, std::function<void(SchemeResponse)> respond)>;

struct WindowOptions {
  std::string label;
  std::string path = "/";  // page under the app origin
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool maximized = false;
  std::vector<std::string> scripts;  // extra document-start scripts
};

class Application;

// The application object's start (first instance only); see application.cpp.
void application_startup(GApplication* app);

class GtkAppWindow : public Window, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(Application& application, std::string label) : application_(application), label_(std::move(label)) {}
  ~GtkAppWindow() override;
  std::string label() const override { return label_; }
  void eval(std::string script) override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> show() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }

  // Asked on every close request (main thread); false holds the close back.
  std::function<bool()> close_requested;
  // A new document was committed in the view (main thread).
  std::function<void()> document_changed;
  std::function<void()> destroyed;

 private:
  friend class Application;
  Application& application_;
  std::string label_;
  GtkWindow* window_ = nullptr;       // owned by GTK
  WebKitWebView* webview_ = nullptr;  // owned by its window
  std::uint64_t page_load_ = 0;       // counts committed page loads (main thread)
  std::unique_ptr<NavigationRule> navigation_;
  // The app page shown when a frame last asked for an about: page: where the
  // window goes back to should that page reach the main frame.
  std::string app_page_before_about_;
};

class Application {
 public:
  // `bridge_key` is the secret the page's scripts present on every call.
  Application(const config::AppContext& context, App& app, const ipc::CommandRegistry& registry,
              std::string bridge_key);
  ~Application();

  void add_plugin(std::shared_ptr<ShellPlugin> plugin);
  void register_scheme(std::string scheme, SchemeHandler handler);

  std::function<void(App&)> setup;
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<void(App&)> on_exit;

  // Runs the event loop until the application exits; answers the exit code.
  int run(int argc, char** argv);

  // Creates a window with its webview (main thread).
  Result<std::shared_ptr<GtkAppWindow>> create_window(const WindowOptions& options);
  std::shared_ptr<GtkAppWindow> find_window(const std::string& label) const;

  std::string page_url(const std::string& path) const;
  const config::AppContext& context() const { return context_; }
  App& app() { return app_; }
  IpcBridge& bridge() { return *bridge_; }
  const std::vector<std::string>& launch_args() const { return launch_args_; }

  void quit(int code);

 private:
  friend class GtkAppWindow;
  friend void application_startup(GApplication* app);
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
  // The web context: its data manager, then each job below.
  void setup_web_context();
  void register_page_schemes(WebKitWebContext* ctx);
  void register_ipc_scheme(WebKitWebContext* ctx);
  void serve_app_asset(const std::string& uri, const std::function<void(SchemeResponse)>& respond);
  void allow_automation(WebKitWebContext* ctx);
  static void on_page_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_ipc_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data);
  void on_message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void send_channel(const std::string& label, std::uint64_t load, std::uint64_t id, Json value);
  void emit_to_pages(const std::string& event, const Json& payload, const std::string& target);
  void add_page_scripts(WebKitUserContentManager* ucm, const WindowOptions& o);
  bool decide_navigation(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // Lets the page save its stores, then lets `decision` go ahead (or not,
  // when the page could not save).
  void flush_then_use(GtkAppWindow& w, WebKitPolicyDecision* decision);
  bool plugins_allow(GtkAppWindow& w, const std::string& uri);
  void note_refused(const std::string& uri);
  void load_app(GtkAppWindow& w, const std::string& path);
  void load_page(GtkAppWindow& w, std::string uri);
  void page_committed(GtkAppWindow& w);
  void open_externally(const std::string& uri);
  WebKitWebView* make_webview(GtkAppWindow& w, const WindowOptions& o);
  GtkWindow* make_toplevel(GtkAppWindow& w, const WindowOptions& o);
  // Runs `fn` on the main loop unless the application has gone by then.
  void post_to_self(std::function<void(Application&)> fn);

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
  static void on_window_destroy(GtkWidget*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer);

  const config::AppContext& context_;
  App& app_;
  std::unique_ptr<IpcBridge> bridge_;
  HeldReplies held_replies_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
  std::map<std::string, SchemeHandler> schemes_;
  GObjectPtr<GtkApplication> gapp_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::string, std::shared_ptr<GtkAppWindow>> windows_;
  std::vector<std::string> launch_args_;
  std::optional<InstanceLock> instance_lock_;
  bool started_ = false;
  bool held_ = false;
  bool automation_ = false;
  // The WebDriver session while it lasts; its end closes the main window.
  WebKitAutomationSession* automation_session_ = nullptr;
  static void on_automation_ended(gpointer data, GObject* session);
  int exit_code_ = 0;
  // Closures posted to the main loop hold it weakly: work for an application that
  // has gone is dropped (both live on the main thread only).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  IpcBridge::RefusalLog navigation_refusals_;
  std::mutex channel_mutex_;
  // Next index per (window, page load, channel).
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::uint64_t> channel_index_;
};

}  // namespace halvi::gtk
