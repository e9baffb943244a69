#include "gtk/windows.hpp"

#include <cassert>

#include "gtk/bridge_script.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/rendering_mode.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

constexpr const char* TARGET = "halvi_lib::shell";

// A server asking for credentials gets none from a dialog of WebKit's own:
// the request goes on without them and the page sees the 401.
void refuse_authentication(WebKitWebView* view) {
  g_signal_connect(view, "authenticate",
                   G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) -> gboolean {
                     webkit_authentication_request_cancel(request);
                     return TRUE;
                   }),
                   nullptr);
}

// What WebKit lets every page of the app do.
void apply_webview_settings(WebKitWebView* view, const config::AppContext& context) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, context.dev_mode);
  // With this off WebKit lets a script write the clipboard only inside a
  // click and read it never on its own: a frame can neither read what the
  // user copied nor replace it. The app's copy buttons write in their click.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (composite_without_gl(gl_offer(), user_chose_compositing()))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

// ---------------------------------------------------------------- a window

GtkAppWindow::~GtkAppWindow() = default;

void GtkAppWindow::eval(std::string script) {
  std::weak_ptr<GtkAppWindow> weak = shared_from_this();
  auto run = [weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self || !self->webview_) return;
    webkit_web_view_evaluate_javascript(self->webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  post_to_main(std::move(run));
}

Result<void> GtkAppWindow::set_focus() {
  std::weak_ptr<GtkAppWindow> weak = shared_from_this();
  post_to_main([weak] {
    if (auto self = weak.lock(); self && self->window_) gtk_window_present(self->window_);
  });
  return {};
}

Result<void> GtkAppWindow::unminimize() {
  std::weak_ptr<GtkAppWindow> weak = shared_from_this();
  post_to_main([weak] {
    if (auto self = weak.lock(); self && self->window_) gtk_window_deiconify(self->window_);
  });
  return {};
}

Result<void> GtkAppWindow::show() {
  std::weak_ptr<GtkAppWindow> weak = shared_from_this();
  post_to_main([weak] {
    if (auto self = weak.lock(); self && self->window_) gtk_widget_show(GTK_WIDGET(self->window_));
  });
  return {};
}

// ---------------------------------------------------------------- the table

std::shared_ptr<GtkAppWindow> Windows::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkAppWindow> Windows::find_view(const WebKitWebView* view) const {
  if (!view) return nullptr;
  for (auto& [_, w] : windows_)
    if (w->webview_ == view) return w;
  return nullptr;
}

void Windows::destroy_all() {
  for (auto& [label, w] : std::map(windows_))
    if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
  windows_.clear();
}

Result<std::shared_ptr<GtkAppWindow>> Windows::create(const WindowHome& home, const WindowOptions& o) {
  assert(on_main_thread());
  if (windows_.count(o.label)) return fail("Failed to create window: a window labelled " + o.label + " exists");
  auto w = std::make_shared<GtkAppWindow>(*this, o.label);
  w->webview_ = make_webview(*w, home, o);
  w->window_ = make_toplevel(*w, home, o);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->webview_));
  gtk_widget_show(GTK_WIDGET(w->webview_));

  w->navigation_ = std::make_unique<NavigationRule>([this](std::string_view uri) { return bridge_.is_local(uri); });
  windows_[o.label] = w;
  app_.add_window(w);
  for (auto& p : plugins_) {
    p->webview_created(app_, o.label, w->webview_);
    p->window_created(app_, o.label, w->window_, w->webview_);
  }
  return w;
}

WebKitWebView* Windows::make_webview(GtkAppWindow& w, const WindowHome& home, const WindowOptions& o) {
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "halvi", BRIDGE_WORLD);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::halvi", G_CALLBACK(on_script_message), &w);
  add_page_scripts(ucm.get(), o);

  // Floating: the window takes it over when the view is added.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", home.web_context,
                                            "user-content-manager", ucm.get(), "is-controlled-by-automation",
                                            home.controlled_by_automation ? TRUE : FALSE, nullptr));
  apply_webview_settings(view, context_);
  if (GdkRGBA bg; !o.background.empty() && gdk_rgba_parse(&bg, o.background.c_str()))
    webkit_web_view_set_background_color(view, &bg);
  // WebKit's own drop target stays: dragged files reach the page as ordinary
  // drag-and-drop events.
  refuse_authentication(view);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  return view;
}

GtkWindow* Windows::make_toplevel(GtkAppWindow& w, const WindowHome& home, const WindowOptions& o) {
  auto* window = GTK_WINDOW(gtk_application_window_new(home.application));
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_width;
    geometry.min_height = o.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, o.decorations);
  if (o.maximized) gtk_window_maximize(window);
  if (GdkRGBA bg; !o.background.empty() && gdk_rgba_parse(&bg, o.background.c_str())) {
    // The window's own frame shows before the webview has drawn anything.
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    g_autofree char* colour = gdk_rgba_to_string(&bg);
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &w);
  return window;
}

void Windows::add_page_scripts(WebKitUserContentManager* ucm, const WindowOptions& o) {
  // Only documents of the app's own origin get the bridge and the scripts
  // built on it; frames of other origins (a project preview) get none.
  std::vector<std::string> patterns;
  for (auto& origin : bridge_.local_origins()) {
    // Patterns match the host without its port; the host judges the port.
    std::string host = origin;
    if (auto colon = host.find(':', host.find("://") + 3); colon != std::string::npos) host.erase(colon);
    patterns.push_back(host + "/*");
  }
  std::vector<const char*> allow;
  for (auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  auto add = [&](const std::string& source, const char* world) {
    g_autoptr(WebKitUserScript) us =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow.data(),
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, us);
  };
  auto bridge = bridge_scripts(bridge_.key());
  add(bridge.relay, BRIDGE_WORLD);
  add(bridge.page, nullptr);
  for (auto& p : plugins_)
    if (auto s = p->initialization_script()) add(*s, nullptr);
  for (auto& s : o.scripts) add(s, nullptr);
}

// ---------------------------------------------------------------- signals
// Each handler gets its GtkAppWindow as data; all of them are disconnected
// as the window is destroyed, before the GtkAppWindow can go.

gboolean Windows::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  win->windows_.events_.message(*win, value, reply);
  return TRUE;
}

gboolean Windows::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  if (win->close_requested && !win->close_requested()) return TRUE;  // held back
  return FALSE;
}

void Windows::on_window_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  Windows& windows = win->windows_;
  std::string label = win->label_;
  if (win->webview_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(win->webview_), win);
    g_signal_handlers_disconnect_by_data(win->webview_, win);
  }
  win->webview_ = nullptr;
  win->window_ = nullptr;
  if (win->destroyed) win->destroyed();
  windows.app_.remove_window(label);
  windows.windows_.erase(label);  // may free win
}

// The page (or a WebDriver session ending) asks its view to close: the
// window closes the ordinary way, so a held-back close and the exit path run.
void Windows::on_view_close(WebKitWebView*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  log::info(TARGET, "Web view asked to close", {{"label", win->label_}});
  if (win->window_) gtk_window_close(win->window_);
}

gboolean Windows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  return win->windows_.events_.decide_policy(*win, decision, type) ? TRUE : FALSE;
}

void Windows::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  Windows& windows = win->windows_;
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++win->page_load_;
    if (win->document_changed) win->document_changed();
    windows.events_.page_committed(*win);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  for (auto& p : windows.plugins_) p->on_page_load(windows.app_, win->label_, uri ? uri : "");
}

}  // namespace halvi::gtk
