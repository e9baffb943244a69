#include "host/main_window.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "host/app_setup.hpp"
#include "host/first_frame.hpp"
#include "host/linux_display.hpp"
#include "host/save_signal.hpp"
#include "host/window_repair.hpp"
#include "platform/log.hpp"

namespace halvi {

namespace {

constexpr const char* TARGET = "halvi_lib::windows";
constexpr int REPAIR_WIDTH = 960;
constexpr int REPAIR_HEIGHT = 640;
constexpr auto SAVE_DELAY = std::chrono::milliseconds(200);

std::atomic<bool> INVALID{false};

std::optional<PhysicalSize> outer_size(GtkWindow* w) {
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (width <= 0 && height <= 0) return std::nullopt;
  return PhysicalSize{width * scale, height * scale};
}

WindowMode mode_of(GtkWindow* w) {
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gdk) return {};
  GdkWindowState s = gdk_window_get_state(gdk);
  return {(s & GDK_WINDOW_STATE_MAXIMIZED) != 0, (s & GDK_WINDOW_STATE_ICONIFIED) != 0,
          (s & GDK_WINDOW_STATE_FULLSCREEN) != 0};
}

log::Fields size_fields(PhysicalSize s, WindowMode m) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {{"width", std::to_string(s.width)},
          {"height", std::to_string(s.height)},
          {"maximized", b(m.maximized)},
          {"minimized", b(m.minimized)},
          {"fullscreen", b(m.fullscreen)}};
}

void repair(GtkWindow* w) {
  auto size = outer_size(w);
  WindowMode mode = mode_of(w);
  if (!needs_repair(size, mode)) return;
  log::warn(TARGET, "Repairing invalid main window size during creation", size_fields(*size, mode));
  gtk_window_unmaximize(w);
  gtk_window_resize(w, REPAIR_WIDTH, REPAIR_HEIGHT);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
}

// Size and state are the desktop's only once the window is mapped: a check
// before that sees nothing to repair.
gboolean repair_when_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(repair_when_mapped), nullptr);
  repair(GTK_WINDOW(widget));
  return FALSE;
}

void save_state(App& app, GtkWindow* w) {
  auto size = outer_size(w);
  if (!size) return;
  if (usable_size(*size)) {
    INVALID.store(false);
    if (auto saver = app.try_state<WindowStateSaver>(); saver && saver->save) saver->save("main");
    return;
  }
  WindowMode mode = mode_of(w);
  if (!INVALID.exchange(true))
    log::warn(TARGET, "Skipping transient invalid main window size", size_fields(*size, mode));
}

// A modal dialog over the window (the page's question about unsaved data, a
// file chooser) holds the toolkit's grab, and the toolkit drops a close
// request for a window below a grab: the fallback's close would never arrive.
// Each such dialog is answered as if its own close button was pressed, which
// also hands its caller the answer "none".
void end_modal_dialogs(GtkWindow* main) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) g_object_ref(l->data);
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (w == main || !gtk_window_get_modal(w) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (GTK_IS_DIALOG(w)) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
    // A dialog that only hid itself, or one that is not a dialog, still goes.
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_widget_hide(GTK_WIDGET(w));
  }
  g_list_free_full(all, g_object_unref);
}

}  // namespace

CloseHandshake& main_close_handshake(App& app) {
  // Owned by the application, which ends before the run time its strand
  // belongs to; made on the main thread, before any close can be asked.
  if (auto existing = app.try_state<CloseHandshake>()) return *existing;
  auto handshake = std::make_shared<CloseHandshake>(
      app.runtime(), CloseHandshake::Hooks{[&app] {
                                             if (auto w = app.window("main"))
                                               w->eval("window.dispatchEvent(new Event('halvi:before-close'))");
                                           },
                                           [&app] {
                                             auto handle = app.try_state<ApplicationHandle>();
                                             auto w = handle ? handle->application->find_window("main") : nullptr;
                                             if (!w || !w->gtk_window()) return false;
                                             end_modal_dialogs(w->gtk_window());
                                             gtk_window_close(w->gtk_window());
                                             return true;
                                           }});
  app.manage(handshake);
  return *app.try_state<CloseHandshake>();
}

Result<void> create_main_window(App& app) {
  auto handle = app.try_state<ApplicationHandle>();
  if (!handle) return fail("the application is not available");
  if (auto existing = handle->application->find_window("main")) {
    repair(existing->gtk_window());
    gtk_window_present(existing->gtk_window());
    gtk_window_deiconify(existing->gtk_window());
    return {};
  }
  gtk::WindowOptions o;
  o.label = "main";
  o.path = "/";
  o.title = "Halvi";
  o.min_width = 960;
  o.min_height = 640;
  o.width = 960;
  o.height = 640;
  o.maximized = true;
  o.decorations = use_native_decorations();
  o.scripts.push_back(
      "window.__HALVI__ ?\?= {};\nwindow.__HALVI__.updaterEnabled = false;\nwindow.__HALVI__.wsl = false;");
  // Under the system tests' WebDriver the page also exposes its persistence layer.
  if (const char* a = std::getenv("HALVI_WEBVIEW_AUTOMATION"); a && std::string_view(a) == "1")
    o.scripts.push_back("window.__HALVI__.automation = true;");
  // Before the window is made, while WebKit has not opened its storage yet.
  std::string origin = std::string(handle->application->context().app_scheme) + "://localhost";
  o.background = first_frame_colour(read_stored_look(local_storage_file(app.paths().data_dir / "webview", origin)),
                                    system_scheme());
  auto w = TRY(handle->application->create_window(o));
  g_signal_connect(w->gtk_window(), "map-event", G_CALLBACK(repair_when_mapped), nullptr);
  gtk_window_present(w->gtk_window());

  auto& handshake = main_close_handshake(app);
  w->close_requested = [&handshake] { return handshake.on_close_requested(); };
  w->document_changed = [&handshake] { handshake.page_gone(); };
  auto signal = std::make_shared<SaveSignal>(app.runtime().executor());
  auto on_change = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
    notify(*static_cast<std::shared_ptr<SaveSignal>*>(data), false);
    return FALSE;
  };
  auto* slot = new std::shared_ptr<SaveSignal>(signal);
  g_signal_connect_data(
      w->gtk_window(), "configure-event", G_CALLBACK(on_change), slot,
      [](gpointer data, GClosure*) {
        auto* s = static_cast<std::shared_ptr<SaveSignal>*>(data);
        notify(*s, true);
        delete s;
      },
      GConnectFlags(0));
  g_signal_connect(w->gtk_window(), "window-state-event", G_CALLBACK(on_change), slot);
  // A burst of moves costs one save per 200 ms.
  auto save = [&app] {
    app.runtime().post_main([&app] {
      auto handle = app.try_state<ApplicationHandle>();
      if (!handle) return;
      if (auto w = handle->application->find_window("main")) save_state(app, w->gtk_window());
    });
  };
  app.runtime().spawn_on(signal->strand, run_on_signal(signal, SAVE_DELAY, std::move(save)), "window state saver");
  return {};
}

void register_window_commands(ipc::CommandRegistry& reg) {
  reg.sync("renderer_heartbeat", {}, [](ipc::CallContext&) -> Result<void> { return {}; });
  reg.sync("renderer_close_ready", {}, [](ipc::CallContext& ctx) -> Result<void> {
    main_close_handshake(ctx.app).ready();
    return {};
  });
  reg.sync("renderer_close_cancel", {}, [](ipc::CallContext& ctx) -> Result<void> {
    main_close_handshake(ctx.app).cancel();
    return {};
  });
  reg.sync("renderer_close_listening", {}, [](ipc::CallContext& ctx) -> Result<void> {
    main_close_handshake(ctx.app).page_listening();
    return {};
  });
}

}  // namespace halvi
