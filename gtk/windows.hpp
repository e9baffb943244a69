#pragma once
// The app's windows: a toplevel with its webview and the page's scripts,
// the signals each window reports, and the table of windows by label.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/navigation_rule.hpp"
#include "platform/app.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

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
  std::string background;            // a CSS colour shown until the page paints; empty: the toolkit's
};

class Windows;

class GtkAppWindow : public Window, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(Windows& windows, std::string label) : windows_(windows), label_(std::move(label)) {}
  ~GtkAppWindow() override;
  std::string label() const override { return label_; }
  void eval(std::string script) override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> show() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  // Committed page loads so far (main thread): a page's channels and replies
  // belong to the load that opened them.
  std::uint64_t page_load() const { return page_load_; }

  // Asked on every close request (main thread); false holds the close back.
  std::function<bool()> close_requested;
  // A new document was committed in the view (main thread).
  std::function<void()> document_changed;
  std::function<void()> destroyed;

 private:
  friend class Windows;
  friend class NavigationPolicy;
  Windows& windows_;
  std::string label_;
  GtkWindow* window_ = nullptr;       // owned by GTK
  WebKitWebView* webview_ = nullptr;  // owned by its window
  std::uint64_t page_load_ = 0;
  std::unique_ptr<NavigationRule> navigation_;
  // The app page shown when a frame last asked for an about: page: where the
  // window goes back to should that page reach the main frame.
  std::string app_page_before_about_;
};

// What a window's view reports to the parts that answer it (main thread).
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) = 0;
  // True when the decision was taken (or held), false for WebKit's default.
  virtual bool decide_policy(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) = 0;
  virtual void page_committed(GtkAppWindow& w) = 0;
};

// Where a new window's view lives and how it is driven.
struct WindowHome {
  GtkApplication* application;
  WebKitWebContext* web_context;
  bool controlled_by_automation;
};

class Windows {
 public:
  Windows(const config::AppContext& context, App& app, const IpcBridge& bridge,
          const std::vector<std::shared_ptr<ShellPlugin>>& plugins, WindowEvents& events)
      : context_(context), app_(app), bridge_(bridge), plugins_(plugins), events_(events) {}

  // A window with its webview, in the table and the app's list; its page is
  // not loaded yet (main thread).
  Result<std::shared_ptr<GtkAppWindow>> create(const WindowHome& home, const WindowOptions& options);
  std::shared_ptr<GtkAppWindow> find(const std::string& label) const;
  std::shared_ptr<GtkAppWindow> find_view(const WebKitWebView* view) const;
  const std::map<std::string, std::shared_ptr<GtkAppWindow>>& all() const { return windows_; }
  // Destroys what is left while the toolkit is still alive.
  void destroy_all();

 private:
  WebKitWebView* make_webview(GtkAppWindow& w, const WindowHome& home, const WindowOptions& o);
  GtkWindow* make_toplevel(GtkAppWindow& w, const WindowHome& home, const WindowOptions& o);
  void add_page_scripts(WebKitUserContentManager* ucm, const WindowOptions& o);

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
  static void on_window_destroy(GtkWidget*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

  const config::AppContext& context_;
  App& app_;
  const IpcBridge& bridge_;
  const std::vector<std::shared_ptr<ShellPlugin>>& plugins_;
  WindowEvents& events_;
  std::map<std::string, std::shared_ptr<GtkAppWindow>> windows_;
};

}  // namespace halvi::gtk
