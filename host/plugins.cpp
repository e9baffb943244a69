/*
 * Builds the list of shell plugins that the host adds to the application before it runs, and on
 * the way puts a window-state saver into the app's shared state. The plugins come back as shared
 * pointers in the order they were pushed, and the caller adds them in that order. Some are given
 * the application, the capabilities or the product's details from the context; the others are
 * built without arguments.
 */
#include "host/plugins.hpp"

#include "host/app_setup.hpp"
#include "host/window_customizer.hpp"
#include "plugins/clipboard_plugin.hpp"
#include "plugins/decorations_plugin.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/dialog_plugin.hpp"
#include "plugins/http_plugin.hpp"
#include "plugins/notification_plugin.hpp"
#include "plugins/opener_plugin.hpp"
#include "plugins/process_plugin.hpp"
#include "plugins/resources.hpp"
#include "plugins/store_plugin.hpp"
#include "plugins/window_plugin.hpp"
#include "plugins/window_state.hpp"

namespace halvi {

std::vector<std::shared_ptr<ShellPlugin>> make_plugins(gtk::Application& application) {
  using namespace plugins;
  const config::AppContext& ctx = application.context();
  std::string origin = std::string(ctx.app_scheme) + "://localhost";
  // Order: single instance (the application's own), deep links, os, window state,
  // key-value store, dialogs, shell, process, opener, clipboard, http,
  // notifications, pinch-zoom, window decorations. Window, webview, image
  // and resources are the application's own facilities and come last.
  std::vector<std::shared_ptr<ShellPlugin>> plugins;
  App& app = application.app();
  // Lets code that has the app save a window's state by its label through the managed object. The
  // function holds app by reference, so it must not be called once the App is gone.
  app.manage(std::make_shared<WindowStateSaver>(
      WindowStateSaver{[&app](const std::string& label) { save_window_state(app, label); }}));
  plugins.push_back(std::make_shared<DeepLinkPlugin>(application));
  plugins.push_back(std::make_shared<OsPlugin>());
  plugins.push_back(std::make_shared<WindowStatePlugin>());
  plugins.push_back(std::make_shared<StorePlugin>());
  plugins.push_back(std::make_shared<DialogPlugin>());
  // The capabilities pointer is dereferenced here and for the opener, so the context must have it
  // set before this function is called.
  plugins.push_back(std::make_shared<ShellOpenPlugin>(*ctx.capabilities));
  plugins.push_back(std::make_shared<ProcessPlugin>());
  plugins.push_back(std::make_shared<OpenerPlugin>(*ctx.capabilities));
  plugins.push_back(std::make_shared<ClipboardPlugin>());
  plugins.push_back(std::make_shared<HttpPlugin>());
  plugins.push_back(std::make_shared<NotificationPlugin>(ctx.assets, origin, ctx.product_name));
  plugins.push_back(std::make_shared<PinchZoomDisablePlugin>());
  plugins.push_back(std::make_shared<DecorationsPlugin>());
  plugins.push_back(std::make_shared<WindowPlugin>());
  plugins.push_back(std::make_shared<WebviewPlugin>());
  plugins.push_back(std::make_shared<ImagePlugin>());
  plugins.push_back(std::make_shared<ResourcesPlugin>());
  return plugins;
}

}  // namespace halvi
