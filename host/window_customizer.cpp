#include "host/window_customizer.hpp"

#include <webkit2/webkit2.h>

#include "platform/log.hpp"

namespace halvi {

// The key under which this WebKitGTK keeps the view's zoom gesture recogniser.
constexpr const char* ZOOM_GESTURE_KEY = "wk-view-zoom-gesture";

void PinchZoomDisablePlugin::window_created(App&, const std::string& label, void*, void* webview) {
  if (!webview) return;
  // Called on the main thread, right after the view exists.
  GObject* gesture = static_cast<GObject*>(g_object_get_data(G_OBJECT(webview), ZOOM_GESTURE_KEY));
  if (!gesture) {
    log::info("halvi_lib::window_customizer", "No pinch-zoom gesture found on the webview", {{"window", label}});
    return;
  }
  // Taken out of event handling rather than stripped of its handlers: the
  // toolkit disconnects its own ones by id when the view goes.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_NONE);
}

}  // namespace halvi
