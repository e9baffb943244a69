/*
 * Reads an image from the clipboard and hands its pixels to the page in two steps. The clipboard
 * plugin stores the converted image in the app's ResourceTable and answers its id. The image
 * plugin then looks that id up and answers the pixels or the size.
 */
#include "platform/plugins/clipboard_plugin.hpp"

#include <gtk/gtk.h>

#include "base/base64.hpp"
#include "platform/plugins/call_args.hpp"
#include "platform/plugins/pixbuf_rgba.hpp"
#include "platform/plugins/resources.hpp"

namespace halvi::plugins {

bool ClipboardPlugin::handle(App& app, PluginCall& call) {
  if (call.command != "read_image") return false;
  struct Pending {
    App* app;
    std::function<void(Result<Json>)> reply;
  };
  // The request answers from the main loop; a nested wait would stall it.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_image(
      clipboard,
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        // Takes back the Pending allocated for this request, so both return paths free it.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        if (!pixbuf) {
          pending->reply(fail("Failed to read the clipboard: it holds no image"));
          return;
        }
        auto image = std::make_shared<ImageResource>(pixbuf_to_rgba(pixbuf));
        pending->reply(Json(ResourceTable::of(*pending->app)->add(std::move(image))));
      },
      new Pending{&app, call.reply});
  return true;
}

bool ImagePlugin::handle(App& app, PluginCall& call) {
  if (call.command != "rgba" && call.command != "size") return false;
  return answer(call, [&]() -> Result<Json> {
    auto rid = TRY(rid_arg(call));
    auto image = TRY(ResourceTable::of(app)->get<ImageResource>(rid));
    // The bytes go out as base64 text: a 2 by 2 image has 16 bytes and becomes 24 characters.
    if (call.command == "rgba") return Json(base64_encode(image->rgba));
    return Json{{"width", image->width}, {"height", image->height}};
  });
}

}  // namespace halvi::plugins
