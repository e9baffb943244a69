#include "gtk/application.hpp"

#include <cassert>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/url.hpp"
#include "config/asset_service.hpp"
#include "gtk/body_carrier.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/ipc_scheme.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

// The application object: its start runs the app's own start-up
// beside the toolkit's (see application_startup).
struct HalviGtkApplication {
  GtkApplication parent;
  Application* application;
};
struct HalviGtkApplicationClass {
  GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(HalviGtkApplication, halvi_gtk_application, GTK_TYPE_APPLICATION)
void halvi_gtk_application_init(HalviGtkApplication*) {}
void halvi_gtk_application_class_init(HalviGtkApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->startup = application_startup;
}

constexpr const char* TARGET = "halvi_lib::shell";

// "1.3.25" as three numbers; missing or unreadable parts are 0.
std::tuple<guint, guint, guint> version_numbers(const std::string& version) {
  guint parts[3] = {0, 0, 0};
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

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Posted work: heap closure with a destroy-notify, FIFO at default priority.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string js_literal(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool external_scheme(const std::string& uri) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.rfind(s, 0) == 0) return true;
  return false;
}

struct SchemeSlot {
  Application* application;
  std::string scheme;
};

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

// The app downloads nothing: a frame's download (a response sent as an
// attachment, a download link, a blob) is cancelled before a file is chosen.
// The first of a run is logged; a frame trying again and again is not.
void refuse_downloads(WebKitWebContext* ctx) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     static bool logged = false;
                     if (!std::exchange(logged, true)) {
                       WebKitURIRequest* request = webkit_download_get_request(download);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       log::warn(TARGET, "Refused a download (later ones are refused without a line)",
                                 {{"origin", cut_for_log(origin_of(uri ? uri : ""))}});
                     }
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

// Every window without an icon of its own shows the compiled-in one.
void set_default_icon(const config::AppContext& context) {
  if (!context.default_icon_rgba) return;
  constexpr int SIZE = config::DEFAULT_ICON_SIZE;
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(context.default_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, SIZE,
                                                      SIZE, SIZE * 4, nullptr, nullptr));
  gtk_window_set_default_icon(icon.get());
}

}  // namespace

// ---------------------------------------------------------------- windows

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

// ---------------------------------------------------------------- application

Application::Application(const config::AppContext& context, App& app, const ipc::CommandRegistry& registry,
                         std::string bridge_key)
    : context_(context), app_(app) {
  std::vector<std::string> origins = {std::string(context.app_scheme) + "://localhost"};
  if (context.dev_mode) origins.push_back(origin_of(context.dev_url));
  bridge_ = std::make_unique<IpcBridge>(app, registry, *context.capabilities, std::move(bridge_key), origins);
  app.manage(std::make_shared<BodyCarrier>(SchemeBodies::shared(), origins));
  app.runtime().set_main_poster(post_to_main);
  app.page_emitter = [this](const std::string& e, const Json& p, const std::string& target) {
    emit_to_pages(e, p, target);
  };
  app.exit_hook = [this](int code) { post_to_self([code](Application& self) { self.quit(code); }); };
  const char* automation = std::getenv("HALVI_WEBVIEW_AUTOMATION");
  automation_ = automation && std::string(automation) == "1";
}

Application::~Application() {
  if (automation_session_) g_object_weak_unref(G_OBJECT(automation_session_), on_automation_ended, this);
  app_.page_emitter = nullptr;
  app_.exit_hook = nullptr;
}

void Application::on_automation_ended(gpointer data, GObject*) {
  auto* self = static_cast<Application*>(data);
  self->automation_session_ = nullptr;
  log::info(TARGET, "Automation session ended");
  self->post_to_self([](Application& application) {
    if (auto w = application.find_window("main"); w && w->window_) gtk_window_close(w->window_);
  });
}

void Application::post_to_self(std::function<void(Application&)> fn) {
  std::weak_ptr<bool> alive = alive_;
  post_to_main([this, alive, fn = std::move(fn)] {
    if (!alive.expired()) fn(*this);
  });
}

void Application::add_plugin(std::shared_ptr<ShellPlugin> plugin) {
  plugins_.push_back(plugin);
  bridge_->add_plugin(std::move(plugin));
}

void Application::register_scheme(std::string scheme, SchemeHandler handler) {
  schemes_[std::move(scheme)] = std::move(handler);
}

std::string Application::page_url(const std::string& path) const {
  std::string p = path.empty() || path.front() != '/' ? "/" + path : path;
  if (context_.dev_mode) return context_.dev_url + p;
  return std::string(context_.app_scheme) + "://localhost" + p;
}

std::shared_ptr<GtkAppWindow> Application::find_window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void Application::quit(int code) {
  exit_code_ = code;
  if (gapp_) g_application_quit(G_APPLICATION(gapp_.get()));
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<Application*>(data);
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    self->on_startup();
  } else if (self->on_second_instance) {
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    self->on_second_instance(self->app_, args, cwd ? cwd : "");
  }
  return 0;
}

// Runs once, in the first instance only, as its application object starts.
// The toolkit's own start (display, theme, GL visuals) takes tens of
// milliseconds; the start-up task (login shell, sidecar, health check) runs
// meanwhile. The toolkit takes the launcher's startup variables out of the
// environment, so that no child inherits them: the notification id as the
// application object is made, a session's autostart id only as the toolkit
// starts. The setup hook reads the environment, and the task reads it as it
// runs, so with an autostart id the toolkit starts first.
void application_startup(GApplication* gapp) {
  Application& application = *reinterpret_cast<HalviGtkApplication*>(gapp)->application;
  // Without a session bus every launch is a first instance.
  if (!g_application_get_dbus_connection(gapp)) application.lock_data_directory();
  auto start_toolkit = [gapp] { G_APPLICATION_CLASS(halvi_gtk_application_parent_class)->startup(gapp); };
  if (g_getenv("DESKTOP_AUTOSTART_ID")) {
    start_toolkit();
    application.start_app();
    return;
  }
  application.start_app();
  // Without a display the toolkit would end the process with exit(), whose
  // handlers would destroy what the running task uses. The display is
  // opened here, as the toolkit's start would open it first (it then takes
  // this one), and without one the host ends itself.
  if (!gdk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("DISPLAY");
    g_printerr("cannot open display: %s\n", name ? name : "");
    application.end_without_toolkit(1);
  }
  start_toolkit();
}

void Application::lock_data_directory() {
  const auto& data = app_.paths().data_dir;
  auto lock = halvi::lock_data_directory(data, context_.identifier);
  if (lock) {
    instance_lock_ = std::move(*lock);
    return;
  }
  g_printerr("%s\n", lock_refusal_text(lock.error(), data).c_str());
  // Nothing has started yet; a lock that could not be made at all is no
  // reason to refuse the start.
  if (!lock.error().held) return;
  std::fflush(stderr);
  std::_Exit(1);
}

void Application::start_app() {
  started_ = true;
  // Keep running until the start-up task has created the first window.
  g_application_hold(G_APPLICATION(gapp_.get()));
  held_ = true;
  // Plugins start before the toolkit: none of them needs it or the web
  // context.
  for (auto& p : plugins_)
    if (auto r = p->initialize(app_); !r)
      log::error(TARGET, "Plugin failed to initialize: " + r.error(), {{"plugin", p->name()}});
  // The setup hook starts the start-up task on the run time; it creates its
  // first window through the main loop, so only once the toolkit and the web
  // context are up.
  if (setup) setup(app_);
}

void Application::end_without_toolkit(int status) {
  log::error(TARGET, "The toolkit could not start");
  if (on_exit) on_exit(app_);
  std::fflush(stderr);
  std::_Exit(status);
}

void Application::on_startup() {
  set_default_icon(context_);
  if (!web_context_) setup_web_context();
}

int Application::run(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) launch_args_.emplace_back(argv[i]);
  // The toolkit would set the locale as it starts, while the start-up task
  // already runs on other threads; it is set here, before that task exists.
  if (!std::setlocale(LC_ALL, "")) g_warning("Locale not supported by C library.\n\tUsing the fallback 'C' locale.");
  gtk_disable_setlocale();
  gapp_ = GObjectPtr<GtkApplication>(
      GTK_APPLICATION(g_object_new(halvi_gtk_application_get_type(), "application-id", context_.identifier.c_str(),
                                   "flags", G_APPLICATION_HANDLES_COMMAND_LINE, nullptr)));
  reinterpret_cast<HalviGtkApplication*>(gapp_.get())->application = this;
  g_signal_connect(gapp_.get(), "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(gapp_.get()), argc, argv);
  if (started_) {
    for (auto& p : plugins_) p->on_exit(app_);
    if (on_exit) on_exit(app_);
  }
  // Close what is left while the toolkit is still alive.
  for (auto& [label, w] : std::map(windows_))
    if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
  windows_.clear();
  return started_ ? exit_code_ : status;
}

void Application::setup_web_context() {
  const auto& paths = app_.paths();
  std::string data_dir = (paths.data_dir / "webview").string();
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_.identifier + "/webview";
  // A persistent data manager, so the page's local storage survives restarts.
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = GObjectPtr<WebKitWebContext>(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr)));
  WebKitWebContext* ctx = web_context_.get();

  register_page_schemes(ctx);
  register_ipc_scheme(ctx);
  if (!schemes_.count(context_.app_scheme)) {
    schemes_[context_.app_scheme] = [this](const std::string& uri, std::function<void(SchemeResponse)> respond) {
      serve_app_asset(uri, std::move(respond));
    };
  }
  if (automation_) allow_automation(ctx);
  refuse_downloads(ctx);
}

// ---------------------------------------------------------------- web context

namespace {

// Hands `r` to WebKit as the answer to `request` (main thread).
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  g_autoptr(GBytes) bytes = g_bytes_new(r.body.data(), r.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp.get(), r.mime.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

}  // namespace

// The app's own scheme and every plugin's: secure, CORS-enabled, answered by
// the handler in schemes_ from whichever thread it answers on.
void Application::register_page_schemes(WebKitWebContext* ctx) {
  auto* security = webkit_web_context_get_security_manager(ctx);
  std::vector<std::string> schemes = {context_.app_scheme};
  for (auto& [s, _] : schemes_) schemes.push_back(s);
  for (auto& s : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    webkit_web_context_register_uri_scheme(ctx, s.c_str(), on_page_scheme_request, new SchemeSlot{this, s},
                                           [](gpointer data) { delete static_cast<SchemeSlot*>(data); });
  }
}

void Application::on_page_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  slot->application->schemes_[slot->scheme](
      webkit_uri_scheme_request_get_uri(request), [shared = main_released_ref(request)](SchemeResponse r) {
        auto respond = [shared, r = std::move(r)] { finish_scheme_request(shared.get(), r); };
        if (on_main_thread())
          respond();
        else
          post_to_main(std::move(respond));
      });
}

// The page's calls to the host, each tagged with the window it came from.
void Application::register_ipc_scheme(WebKitWebContext* ctx) {
  auto* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, IPC_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, IPC_SCHEME);
  webkit_web_context_register_uri_scheme(ctx, IPC_SCHEME, on_ipc_scheme_request, this, nullptr);
}

void Application::on_ipc_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Application*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label;
  std::uint64_t load = 0;
  for (auto& [l, w] : self->windows_)
    if (view && w->webview_ == view) {
      label = l;
      load = w->page_load_;
    }
  serve_ipc_request(
      request, *self->bridge_, self->held_replies_, self->app_.runtime(),
      [self](std::function<void()> fn) { self->post_to_self([fn = std::move(fn)](Application&) { fn(); }); }, label,
      [self, label, load](std::uint64_t id, Json v) { self->send_channel(label, load, id, std::move(v)); });
}

// The app scheme's default handler: the embedded web build.
void Application::serve_app_asset(const std::string& uri, const std::function<void(SchemeResponse)>& respond) {
  // "<scheme>://localhost/<path>?query": serve the path part.
  std::string path = uri.substr(uri.find("://") + 3);
  path = path.substr(std::min(path.find('/'), path.size()));
  path = path.substr(0, path.find_first_of("?#"));
  auto served = config::serve_asset(*context_.assets, path);
  if (!served) {
    respond({404, "text/plain", {}, served.error()});
    return;
  }
  // The app's documents send no referrer: a request of theirs to another
  // origin tells it nothing, and one without a referrer is known as theirs.
  respond({200, served->mime, {{"Referrer-Policy", "no-referrer"}}, std::move(served->body)});
}

// Test automation: a WebDriver session may drive the main window.
void Application::allow_automation(WebKitWebContext* ctx) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
}

void Application::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Application*>(data);
  set_application_info(session, self->context_);
  // The driver went away (its session ended or it died): the
  // window closes the ordinary way instead of idling unseen.
  self->automation_session_ = session;
  g_object_weak_ref(G_OBJECT(session), on_automation_ended, self);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* Application::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // The start-up task creates "main"; wait for it.
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!self->find_window("main") && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  auto w = self->find_window("main");
  return w ? w->webview_ : nullptr;
}

// ---------------------------------------------------------------- window signals
// Each handler gets its GtkAppWindow as data; all of them are disconnected
// as the window is destroyed, before the GtkAppWindow can go.

gboolean Application::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  win->application_.on_message(*win, value, reply);
  return TRUE;
}

gboolean Application::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  if (win->close_requested && !win->close_requested()) return TRUE;  // held back
  return FALSE;
}

void Application::on_window_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  Application& application = win->application_;
  std::string label = win->label_;
  if (win->webview_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(win->webview_), win);
    g_signal_handlers_disconnect_by_data(win->webview_, win);
  }
  win->webview_ = nullptr;
  win->window_ = nullptr;
  if (win->destroyed) win->destroyed();
  application.app_.remove_window(label);
  application.windows_.erase(label);  // may free win
}

// The page (or a WebDriver session ending) asks its view to close: the
// window closes the ordinary way, so a held-back close and the exit path run.
void Application::on_view_close(WebKitWebView*, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  log::info(TARGET, "Web view asked to close", {{"label", win->label_}});
  if (win->window_) gtk_window_close(win->window_);
}

gboolean Application::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  return win->application_.decide_navigation(*win, decision, type) ? TRUE : FALSE;
}

void Application::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<GtkAppWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) win->application_.page_committed(*win);
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  for (auto& p : win->application_.plugins_) p->on_page_load(win->application_.app_, win->label_, uri ? uri : "");
}

// ---------------------------------------------------------------- window creation

WebKitWebView* Application::make_webview(GtkAppWindow& w, const WindowOptions& o) {
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "halvi", BRIDGE_WORLD);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::halvi", G_CALLBACK(on_script_message), &w);
  add_page_scripts(ucm.get(), o);

  // Floating: the window takes it over when the view is added.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                   ucm.get(), "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, context_.dev_mode);
  // With this off WebKit lets a script write the clipboard only inside a
  // click and read it never on its own: a frame can neither read what the
  // user copied nor replace it. The app's copy buttons write in their click.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // WebKit's own drop target stays: dragged files reach the page as ordinary
  // drag-and-drop events.
  refuse_authentication(view);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  return view;
}

GtkWindow* Application::make_toplevel(GtkAppWindow& w, const WindowOptions& o) {
  auto* window = GTK_WINDOW(gtk_application_window_new(gapp_.get()));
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
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &w);
  return window;
}

Result<std::shared_ptr<GtkAppWindow>> Application::create_window(const WindowOptions& o) {
  assert(on_main_thread());
  if (!started_) return fail("Failed to create window: the application has not started");
  if (!web_context_) setup_web_context();
  if (windows_.count(o.label)) return fail("Failed to create window: a window labelled " + o.label + " exists");
  auto w = std::make_shared<GtkAppWindow>(*this, o.label);
  w->webview_ = make_webview(*w, o);
  w->window_ = make_toplevel(*w, o);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->webview_));
  gtk_widget_show(GTK_WIDGET(w->webview_));

  w->navigation_ = std::make_unique<NavigationRule>([this](std::string_view uri) { return bridge_->is_local(uri); });
  windows_[o.label] = w;
  app_.add_window(w);
  for (auto& p : plugins_) {
    p->webview_created(app_, o.label, w->webview_);
    p->window_created(app_, o.label, w->window_, w->webview_);
  }
  load_app(*w, o.path);
  if (held_) {
    held_ = false;
    g_application_release(G_APPLICATION(gapp_.get()));
  }
  return w;
}

void Application::add_page_scripts(WebKitUserContentManager* ucm, const WindowOptions& o) {
  // Only documents of the app's own origin get the bridge and the scripts
  // built on it; frames of other origins (a project preview) get none.
  std::vector<std::string> patterns;
  for (auto& origin : bridge_->local_origins()) {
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
  auto bridge = bridge_scripts(bridge_->key());
  add(bridge.relay, BRIDGE_WORLD);
  add(bridge.page, nullptr);
  for (auto& p : plugins_)
    if (auto s = p->initialization_script()) add(*s, nullptr);
  for (auto& s : o.scripts) add(s, nullptr);
}

namespace {

// A navigation that can only be meant for the main frame: a click or a form
// of the app's own document (its requests carry no referrer, see the scheme
// handler, or the dev server's), or one aimed at the top.
bool aimed_at_top(WebKitNavigationAction* action, const IpcBridge& bridge) {
  const char* target = webkit_navigation_action_get_frame_name(action);
  if (target && (std::string_view(target) == "_top" || std::string_view(target) == "_parent")) return true;
  auto type = webkit_navigation_action_get_navigation_type(action);
  if (type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && type != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
      type != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
    return false;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return !referrer || !*referrer || bridge.is_local(referrer);
}

NavigationKind kind_of(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::Link;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::Form;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::Reload;
    default:
      return NavigationKind::Other;
  }
}

// Answers what the page's stores came to: false when a save failed; a page
// without the hook has nothing to save.
constexpr const char* FLUSH_BEFORE_UNLOAD =
    "const flush = window.__HALVI__ && window.__HALVI__.flushBeforeUnload;\n"
    "return typeof flush === 'function' ? flush() : true;";
// Past the page's own limit on saving: a page that answers nothing by then
// cannot save, and the reload goes ahead.
constexpr guint FLUSH_WAIT_SECONDS = 8;

struct HeldNavigation {
  GObjectPtr<WebKitPolicyDecision> decision;
  GObjectPtr<GCancellable> cancel;
  guint timer = 0;
};

}  // namespace

bool Application::decide_navigation(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string uri = raw ? raw : "";
    if (bridge_->is_local(uri)) return false;
    // Last gate before a document of another origin would run in the main
    // frame: it is never committed.
    log::warn(TARGET, "Refused a page of another origin in the window", {{"origin", origin_of(uri)}});
    webkit_policy_decision_ignore(decision);
    open_externally(uri);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationAction a;
  a.uri = raw ? raw : "";
  a.kind = kind_of(webkit_navigation_action_get_navigation_type(action));
  a.user_gesture = webkit_navigation_action_is_user_gesture(action);
  a.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  a.aimed_at_top = aimed_at_top(action, *bridge_);
  if (const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action)))
    a.method = method;
  a.redirect = webkit_navigation_action_is_redirect(action);
  // The document's address as the page sees it, after its own history moves.
  const char* shown = w.page_load_ > 0 ? webkit_web_view_get_uri(w.webview_) : nullptr;
  switch (w.navigation_->decide(a, shown ? shown : "")) {
    case NavigationVerdict::Allow:
      if (!bridge_->is_local(a.uri) || plugins_allow(w, a.uri)) return false;
      break;
    case NavigationVerdict::FlushThenAllow:
      if (bridge_->is_local(a.uri)) {
        if (!plugins_allow(w, a.uri)) break;
      } else {
        w.app_page_before_about_ = shown ? shown : "";
      }
      flush_then_use(w, decision);
      return true;
    case NavigationVerdict::Refuse:
      note_refused(a.uri);
      break;
    case NavigationVerdict::OpenOutside:
      webkit_policy_decision_ignore(decision);
      open_externally(a.uri);
      return true;
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

bool Application::plugins_allow(GtkAppWindow& w, const std::string& uri) {
  for (auto& p : plugins_)
    if (!p->on_navigation(app_, w.label_, uri)) return false;
  return true;
}

// A hostile frame may try again and again: its refusals reach the log seldom.
void Application::note_refused(const std::string& uri) {
  std::size_t left_out = 0;
  bool admitted = navigation_refusals_.admit(std::chrono::steady_clock::now(), left_out);
  if (left_out > 0) log::warn(TARGET, "Refused navigations not logged", {{"count", std::to_string(left_out)}});
  if (admitted)
    log::warn(TARGET, "Refused a navigation of the window that the app did not start",
              {{"target", cut_for_log(origin_of(uri))}});
}

void Application::flush_then_use(GtkAppWindow& w, WebKitPolicyDecision* decision) {
  auto* held = new HeldNavigation{GObjectPtr<WebKitPolicyDecision>::ref(decision),
                                  GObjectPtr<GCancellable>(g_cancellable_new())};
  held->timer = g_timeout_add_seconds(
      FLUSH_WAIT_SECONDS,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<HeldNavigation*>(data);
        h->timer = 0;
        g_cancellable_cancel(h->cancel.get());
        return G_SOURCE_REMOVE;
      },
      held);
  webkit_web_view_call_async_javascript_function(
      w.webview_, FLUSH_BEFORE_UNLOAD, -1, nullptr, nullptr, nullptr, held->cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HeldNavigation> h(static_cast<HeldNavigation*>(data));
        bool timed_out = h->timer == 0;
        if (h->timer) g_source_remove(h->timer);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value)) {
          // Its data would go with the page; the page stays.
          log::warn(TARGET, "Refused a reload: the page could not save its data");
          webkit_policy_decision_ignore(h->decision.get());
          return;
        }
        if (timed_out) log::warn(TARGET, "The page did not answer before its reload");
        webkit_policy_decision_use(h->decision.get());
      },
      held);
}

void Application::load_app(GtkAppWindow& w, const std::string& path) { load_page(w, page_url(path)); }

void Application::load_page(GtkAppWindow& w, std::string uri) {
  w.navigation_->host_loads(uri);
  webkit_web_view_load_uri(w.webview_, uri.c_str());
}

void Application::open_externally(const std::string& uri) {
  if (!external_scheme(uri)) return;
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    log::warn(TARGET, "Failed to open link in the default handler", {{"error", error ? error->message : ""}});
}

void Application::page_committed(GtkAppWindow& w) {
  ++w.page_load_;
  if (w.document_changed) w.document_changed();
  held_replies_.drop_window(w.label_);
  {
    // Channels belong to the page that opened them; a new page starts its
    // own ids and indexes from the beginning.
    std::lock_guard lock(channel_mutex_);
    std::erase_if(channel_index_, [&](const auto& entry) { return std::get<0>(entry.first) == w.label_; });
  }
  const char* raw = webkit_web_view_get_uri(w.webview_);
  std::string uri = raw ? raw : "";
  std::string back = std::exchange(w.app_page_before_about_, {});
  if (w.navigation_->may_commit(uri)) return;
  // Past the policy above only when a frame took the top to an about: page
  // without a click, after the app's stores were saved; the window goes back
  // to the app page it showed.
  log::error(TARGET, "A page the app did not open reached the window", {{"origin", origin_of(uri)}});
  webkit_web_view_stop_loading(w.webview_);
  load_page(w, bridge_->is_local(back) ? back : page_url("/"));
}

void Application::on_message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Copies of the answer end on the run time after async commands.
  auto reply_ref = main_released(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
  auto js_context = main_released_ref(jsc_value_get_context(value));
  auto answer = [this, label = w.label_, reply_ref, js_context](std::string text) {
    // WebKit hands a long reply over on this thread: the page fetches it instead.
    text = held_replies_.reply_for(label, std::move(text));
    g_autoptr(JSCValue) v = jsc_value_new_string(js_context.get(), text.c_str());
    webkit_script_message_reply_return_value(reply_ref.get(), v);
  };
  if (!jsc_value_is_string(value)) {
    answer(IpcBridge::encode(fail("IPC call refused: malformed message")));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string_view message = text ? text : "";
  // The relay stamps each call with its document's origin; that document,
  // not the address the view shows, is who is asking.
  std::string_view origin, call;
  if (!split_relayed(message, origin, call)) {
    g_free(text);
    answer(IpcBridge::encode(fail("IPC call refused: malformed message")));
    return;
  }
  std::string label = w.label_;
  std::uint64_t load = w.page_load_;
  // The bridge keeps its own copy of the call: the text is freed here.
  bridge_->handle(label, std::string(origin), std::string(call), answer,
                  [this, label, load](std::uint64_t id, Json v) { send_channel(label, load, id, std::move(v)); });
  g_free(text);
}

void Application::send_channel(const std::string& label, std::uint64_t load, std::uint64_t id, Json value) {
  std::uint64_t index;
  {
    std::lock_guard lock(channel_mutex_);
    index = channel_index_[{label, load, id}]++;
  }
  std::string script = "window.__HALVI_IPC__&&window.__HALVI_IPC__.__deliver(" + std::to_string(id) + "," +
                       std::to_string(index) + "," + js_literal(value) + ")";
  post_to_self([label, load, script = std::move(script)](Application& self) {
    // Values for a page that has gone are dropped, not handed to its successor.
    if (auto w = self.find_window(label); w && w->webview_ && w->page_load_ == load)
      webkit_web_view_evaluate_javascript(w->webview_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Application::emit_to_pages(const std::string& event, const Json& payload, const std::string& target) {
  std::string script = "window.__HALVI_IPC__&&window.__HALVI_IPC__.__event(" + js_literal(event) + "," +
                       js_literal(payload) + "," + (target.empty() ? std::string("null") : js_literal(target)) + ")";
  post_to_self([target, script = std::move(script)](Application& self) {
    for (auto& [label, w] : self.windows_)
      if ((target.empty() || label == target) && w->webview_)
        webkit_web_view_evaluate_javascript(w->webview_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
  });
}

}  // namespace halvi::gtk
