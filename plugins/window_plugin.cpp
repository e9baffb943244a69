/*
 * Turns the page's window, webview and system requests into GTK and WebKit calls. Window commands
 * come from two tables, one of actions and one of yes-or-no questions, and a loop registers a
 * handler for each row. A handler works out the target label from the context and the optional
 * argument, finds the toolkit window and calls the row's function on it. The webview command
 * follows the same path after checking its number, and the system commands need no window.
 */
#include "plugins/window_plugin.hpp"

#include <cmath>

#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

// The cast gives null both for an unknown label and for a window that is not a GTK one. A window
// object without its GtkWindow gives the same error, so callers can use gtk_window() unchecked.
Result<std::shared_ptr<gtk::GtkAppWindow>> toolkit_window(App& app, const std::string& label) {
  auto w = std::dynamic_pointer_cast<gtk::GtkAppWindow>(app.window(label));
  if (!w || !w->gtk_window()) return fail("window not found: " + label);
  return w;
}

namespace {

bool maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }

// GTK wants the button and the pointer's place on the screen, which a command does not carry as a
// mouse event would. The place is read from the seat's pointer, the button is taken to be the
// first, and without a seat the drag starts from 0, 0.
void start_dragging(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

void toggle_maximize(GtkWindow* w) {
  if (maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

using WindowAction = void (*)(GtkWindow*);
// A new action needs only a row here. The lambdas capture nothing, as they must to convert to
// plain function pointers.
const std::pair<const char*, WindowAction> ACTIONS[] = {
    {"show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }},
    {"unminimize", [](GtkWindow* w) { gtk_window_deiconify(w); }},
    {"set_focus", [](GtkWindow* w) { gtk_window_present(w); }},
    // Title-bar controls of undecorated windows.
    {"minimize", [](GtkWindow* w) { gtk_window_iconify(w); }},
    {"maximize", [](GtkWindow* w) { gtk_window_maximize(w); }},
    {"toggle_maximize", toggle_maximize},
    {"internal_toggle_maximize", toggle_maximize},
    // Goes through the window's close handling, like the title bar's button.
    {"close", [](GtkWindow* w) { gtk_window_close(w); }},
    {"start_dragging", start_dragging},
};

using WindowQuestion = bool (*)(GtkWindow*);
// GTK answers with gboolean, an int, so the lambdas state bool as their return type to fit the
// pointer type.
const std::pair<const char*, WindowQuestion> QUESTIONS[] = {
    {"is_focused", [](GtkWindow* w) -> bool { return gtk_window_is_active(w); }},
    {"is_maximized", maximized},
    {"is_decorated", [](GtkWindow* w) -> bool { return gtk_window_get_decorated(w); }},
};

}  // namespace

void WindowPlugin::register_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  // The handler captures a copy of the function pointer, so it does not depend on the loop
  // variable.
  for (auto [name, action] : ACTIONS)
    reg.sync(plugin_command("window", name), {"label"},
             [action](CallContext& ctx, std::optional<std::string> label) -> Result<void> {
               auto w = TRY(toolkit_window(ctx.app, target_label(ctx, label)));
               action(w->gtk_window());
               return {};
             });
  for (auto [name, question] : QUESTIONS)
    reg.sync(plugin_command("window", name), {"label"},
             [question](CallContext& ctx, std::optional<std::string> label) -> Result<bool> {
               auto w = TRY(toolkit_window(ctx.app, target_label(ctx, label)));
               return question(w->gtk_window());
             });
}

void WebviewPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.sync(plugin_command("webview", "set_webview_zoom"), {"value", "label"},
           [](ipc::CallContext& ctx, double value, std::optional<std::string> label) -> Result<void> {
             // NaN fails no ordinary comparison with `<=`, so finiteness is tested on its own. 1.0
             // is the normal size; 0, -1 and infinity are refused before any window is looked up.
             if (!std::isfinite(value) || value <= 0)
               return fail("invalid args `value` for command `" + ctx.command + "`: expected a positive number");
             auto w = TRY(toolkit_window(ctx.app, target_label(ctx, label)));
             // A window can exist without a webview, which gets its own error.
             if (!w->webview()) return fail("webview not found: " + w->label());
             webkit_web_view_set_zoom_level(w->webview(), value);
             return {};
           });
}

void OsPlugin::register_commands(ipc::CommandRegistry& reg) {
  // Both names answer the same fixed text.
  for (const char* name : {"os_type", "platform"})
    reg.sync(plugin_command("os", name), {}, [](ipc::CallContext&) -> Result<std::string> { return "linux"; });
}

}  // namespace halvi::plugins
