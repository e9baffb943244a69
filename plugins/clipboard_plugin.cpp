/*
 * Hands an image on the GTK clipboard to the page in two steps. read_image asks GTK for it,
 * converts the pixbuf to raw RGBA, stores that in the app's ResourceTable and replies with the
 * entry's id. The page then passes this id as rid to the image commands, which look the entry up
 * and answer its pixels as base64 or its size.
 */
#include "plugins/clipboard_plugin.hpp"

#include <gtk/gtk.h>

#include "base/base64.hpp"
#include "plugins/pixbuf_rgba.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/resources.hpp"

namespace halvi::plugins {

void ClipboardPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.deferred(plugin_command("clipboard-manager", "read_image"), {},
               [](ipc::CallContext& ctx, ipc::Reply<std::uint64_t> reply) {
                 // GTK takes a plain function pointer that can capture nothing, so what the answer
                 // needs travels on the heap and outlives this handler's return.
                 struct Pending {
                   App* app;
                   ipc::Reply<std::uint64_t> reply;
                 };
                 // The request answers from the main loop; a nested wait would stall it.
                 GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                 gtk_clipboard_request_image(
                     clipboard,
                     [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
                       // Taking ownership first frees the request on both the failure and the
                       // success path.
                       std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                       if (!pixbuf) {
                         pending->reply(fail("Failed to read the clipboard: it holds no image"));
                         return;
                       }
                       auto image = std::make_shared<ImageResource>(pixbuf_to_rgba(pixbuf));
                       pending->reply(ResourceTable::of(*pending->app)->add(std::move(image)));
                     },
                     new Pending{&ctx.app, reply});
               });
}

void ImagePlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.sync(plugin_command("image", "rgba"), {"rid"},
           [](ipc::CallContext& ctx, std::uint64_t rid) -> Result<std::string> {
             return base64_encode(TRY(ResourceTable::of(ctx.app)->get<ImageResource>(rid))->rgba);
           });
  reg.sync(plugin_command("image", "size"), {"rid"}, [](ipc::CallContext& ctx, std::uint64_t rid) -> Result<ImageSize> {
    auto image = TRY(ResourceTable::of(ctx.app)->get<ImageResource>(rid));
    return ImageSize{image->width, image->height};
  });
}

}  // namespace halvi::plugins
