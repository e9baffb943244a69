#include "gtk/application.hpp"

#include <cassert>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/url.hpp"
#include "gtk/body_carrier.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

// The application object: its start runs the app's own start-up beside the
// toolkit's (see application_startup).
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

std::vector<std::string> local_origins(const config::AppContext& context) {
  std::vector<std::string> origins = {std::string(context.app_scheme) + "://localhost"};
  if (context.dev_mode) origins.push_back(origin_of(context.dev_url));
  return origins;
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

Application::Application(const config::AppContext& context, App& app, const ipc::CommandRegistry& registry,
                         std::string bridge_key)
    : context_(context),
      app_(app),
      bridge_(std::make_unique<IpcBridge>(app, registry, *context.capabilities, std::move(bridge_key),
                                          local_origins(context))),
      windows_(context, app, *bridge_, plugins_, *this),
      messages_(*bridge_, windows_),
      policy_(context, app, *bridge_, plugins_),
      schemes_(context, app, *bridge_, messages_, windows_),
      automation_(context, windows_) {
  app.manage(std::make_shared<BodyCarrier>(SchemeBodies::shared(), bridge_->local_origins()));
  app.runtime().set_main_poster(post_to_main);
  app.page_emitter = [this](const std::string& e, const Json& p, const std::string& target) {
    messages_.emit_to_pages(e, p, target);
  };
  app.exit_hook = [this](int code) { poster_.post([this, code] { quit(code); }); };
}

Application::~Application() {
  app_.page_emitter = nullptr;
  app_.exit_hook = nullptr;
}

void Application::add_plugin(std::shared_ptr<ShellPlugin> plugin) {
  plugins_.push_back(plugin);
  bridge_->add_plugin(std::move(plugin));
}

void Application::register_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.add(std::move(scheme), std::move(handler));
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
  windows_.destroy_all();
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
  schemes_.register_on(ctx);
  automation_.allow_on(ctx);
  refuse_downloads(ctx);
}

Result<std::shared_ptr<GtkAppWindow>> Application::create_window(const WindowOptions& o) {
  assert(on_main_thread());
  if (!started_) return fail("Failed to create window: the application has not started");
  if (!web_context_) setup_web_context();
  auto w = TRY(windows_.create({gapp_.get(), web_context_.get(), automation_.enabled()}, o));
  policy_.load_app(*w, o.path);
  if (held_) {
    held_ = false;
    g_application_release(G_APPLICATION(gapp_.get()));
  }
  return w;
}

// ---------------------------------------------------------------- what the windows report

void Application::message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  messages_.on_message(w, value, reply);
}

bool Application::decide_policy(GtkAppWindow& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  return policy_.decide(w, decision, type);
}

void Application::page_committed(GtkAppWindow& w) {
  messages_.page_committed(w);
  policy_.page_committed(w);
}

}  // namespace halvi::gtk
