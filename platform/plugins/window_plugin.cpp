/*
 * Carries out the page's window, webview zoom and platform queries on GTK windows. Window commands
 * are looked up by name in a table of small functions; the target label is then resolved to a
 * toolkit window and the function's JSON becomes the reply. Each handler returns false, without
 * replying, for a command it doesn't know, and true or the answer's result otherwise.
 */
#include "platform/plugins/window_plugin.hpp"

#include <cmath>
#include <map>

#include "platform/plugins/call_args.hpp"

namespace halvi::plugins {

// The cast gives null both for an unknown label and for a window of another class, so both end in
// the same error as a window without its GTK widget. On success the caller shares ownership of the
// window.
Result<std::shared_ptr<gtk::GtkAppWindow>> toolkit_window(App& app, const std::string& label) {
  auto w = std::dynamic_pointer_cast<gtk::GtkAppWindow>(app.window(label));
  if (!w || !w->gtk_window()) return fail("window not found: " + label);
  return w;
}

namespace {

bool maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }

// Hands the move over to the window manager as a drag with button 1. The position is in root
// coordinates, as the drag call expects, and stays 0,0 when there is no seat or pointer.
void start_dragging(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

using WindowAction = Json (*)(GtkWindow*);
// Built on first use and then shared. The entries capture nothing, which lets them convert to
// plain function pointers; whatever they need must come from the window argument. Actions return
// null, queries a boolean.
const std::map<std::string, WindowAction>& actions() {
  static const std::map<std::string, WindowAction> table = {
      {"show",
       [](GtkWindow* w) {
         gtk_widget_show(GTK_WIDGET(w));
         return Json(nullptr);
       }},
      {"unminimize",
       [](GtkWindow* w) {
         gtk_window_deiconify(w);
         return Json(nullptr);
       }},
      {"set_focus",
       [](GtkWindow* w) {
         gtk_window_present(w);
         return Json(nullptr);
       }},
      {"is_focused", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_is_active(w))); }},
      // Title-bar controls of undecorated windows.
      {"minimize",
       [](GtkWindow* w) {
         gtk_window_iconify(w);
         return Json(nullptr);
       }},
      {"maximize",
       [](GtkWindow* w) {
         gtk_window_maximize(w);
         return Json(nullptr);
       }},
      {"toggle_maximize",
       [](GtkWindow* w) {
         // The maximized state follows the window manager's notifications, so a query made right
         // after a toggle can still see the old state.
         if (maximized(w))
           gtk_window_unmaximize(w);
         else
           gtk_window_maximize(w);
         return Json(nullptr);
       }},
      {"internal_toggle_maximize",
       [](GtkWindow* w) {
         if (maximized(w))
           gtk_window_unmaximize(w);
         else
           gtk_window_maximize(w);
         return Json(nullptr);
       }},
      // Goes through the window's close handling, like the title bar's button.
      {"close",
       [](GtkWindow* w) {
         gtk_window_close(w);
         return Json(nullptr);
       }},
      {"start_dragging",
       [](GtkWindow* w) {
         start_dragging(w);
         return Json(nullptr);
       }},
      {"is_maximized", [](GtkWindow* w) { return Json(maximized(w)); }},
      {"is_decorated", [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_decorated(w))); }},
  };
  return table;
}

}  // namespace

bool WindowPlugin::handle(App& app, PluginCall& call) {
  auto it = actions().find(call.command);
  if (it == actions().end()) return false;
  return answer(call, [&]() -> Result<Json> {
    // The local shared pointer holds the window while the action runs on its raw GTK pointer.
    auto w = TRY(toolkit_window(app, target_label(call)));
    return it->second(w->gtk_window());
  });
}

bool WebviewPlugin::handle(App& app, PluginCall& call) {
  if (call.command != "set_webview_zoom") return false;
  return answer(call, [&]() -> Result<Json> {
    auto value = call.args.find("value");
    // The type test must come first, since reading a string as a double would throw. Zero,
    // negative and non-finite numbers are refused; 1.5 passes.
    if (value == call.args.end() || !value->is_number() || !std::isfinite(value->get<double>()) ||
        value->get<double>() <= 0)
      return fail("invalid args `value` for command `" + command_name(call) + "`: expected a positive number");
    auto w = TRY(toolkit_window(app, target_label(call)));
    if (!w->webview()) return fail("webview not found: " + w->label());
    webkit_web_view_set_zoom_level(w->webview(), value->get<double>());
    return Json(nullptr);
  });
}

// Both commands get the same constant, so there is nothing to look up and no error to report.
bool OsPlugin::handle(App&, PluginCall& call) {
  if (call.command != "os_type" && call.command != "platform") return false;
  call.reply(Json("linux"));
  return true;
}

}  // namespace halvi::plugins
