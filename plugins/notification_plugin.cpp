/*
 * Shows notifications by calling the session bus service and keeps a map from the daemon's ids to
 * the page's own. `notify` connects on first use, builds the message with the icon's pixels and
 * sends it without waiting; the answer brings the daemon id, which is stored when the page gave an
 * id. Signals then use that map: an invoked action is sent to the page as a click, and a closed
 * notification leaves the map. `remove_active` searches it the other way, from page id to daemon
 * ids.
 */
#include "plugins/notification_plugin.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/url.hpp"
#include "config/asset_service.hpp"
#include "plugins/pixbuf_rgba.hpp"
#include "plugins/plugin_commands.hpp"

namespace halvi::plugins {

namespace {
constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

// Decodes a whole image file in one go. The loader owns the pixbuf it hands out, so the result
// takes a reference of its own before the loader goes. Undecodable bytes give an empty pointer.
gtk::GObjectPtr<GdkPixbuf> decode(const std::string& bytes) {
  gtk::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr))
    return gtk::GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  // A loader has to be closed before its last reference is dropped, also after a failed write.
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  return {};
}

}  // namespace

GVariant* embedded_icon_hint(const config::AssetTable& assets, const std::string& app_origin, const std::string& url) {
  if (url.empty() || origin_of(url) != app_origin) return nullptr;
  std::string path = url.substr(app_origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto served = config::serve_asset(assets, path);
  // The asset service falls back to the entry page; only the file itself counts.
  if (!served || "/" + served->path != percent_decode(path) || served->mime.rfind("image/", 0) != 0) return nullptr;
  auto pixbuf = decode(served->body);
  if (!pixbuf) return nullptr;
  ImageResource rgba = pixbuf_to_rgba(pixbuf.get());
  if (rgba.rgba.empty()) return nullptr;
  // The variant copies the bytes, so `rgba` may go out of scope. Its floating reference is
  // consumed by the tuple built next.
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.rgba.data(), rgba.rgba.size(), 1);
  return g_variant_new("(iiibii@ay)", static_cast<gint32>(rgba.width), static_cast<gint32>(rgba.height),
                       static_cast<gint32>(rgba.width * 4), TRUE, 8, 4, data);
}

NotificationPlugin::~NotificationPlugin() {
  // The signal handler holds a bare `this`, so it must be unsubscribed before the object is gone.
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

// Connects once and subscribes in the same step, so whoever gets a bus also has the signals wired
// up. After a failure `bus_` stays empty and the next call tries again. The subscription names no
// signal; `on_signal` sorts them.
GDBusConnection* NotificationPlugin::connection() {
  if (bus_) return bus_.get();
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return nullptr;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, INTERFACE, nullptr, PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
         gpointer data) { static_cast<NotificationPlugin*>(data)->on_signal(signal, params); },
      this, nullptr);
  return bus_.get();
}

void NotificationPlugin::on_signal(const char* signal, GVariant* params) {
  std::string name = signal;
  // The type is checked first because `g_variant_get` requires a value that matches its format
  // string.
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    // Notifications sent without a page id are not in the map, so clicking them emits nothing.
    auto it = page_ids_.find(id);
    if (it != page_ids_.end() && app_) app_->emit(CLICK_EVENT, Json{{"id", it->second}});
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    page_ids_.erase(id);
  }
}

void NotificationPlugin::notify(App& app, const NotificationOptions& o, ipc::Reply<void> reply) {
  // Kept for `on_signal`, which gets no `App` of its own.
  app_ = &app;
  GDBusConnection* bus = connection();
  if (!bus) {
    reply(fail("Failed to show the notification: no session bus"));
    return;
  }
  const Json& page_id = o.id;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of key and label pairs; "default" is the key a daemon reports when the
  // notification itself is clicked.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (assets_)
    if (GVariant* icon = embedded_icon_hint(*assets_, origin_, o.icon))
      g_variant_builder_add(&hints, "{sv}", "image-data", icon);
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
  // daemon. Building the tuple also consumes both builders.
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", o.title.c_str(), o.body.c_str(),
                                   &actions, &hints, -1);
  // What the answer needs after `notify` has returned. The callback takes ownership, so it is
  // freed on each of its paths.
  struct Pending {
    NotificationPlugin* self;
    std::weak_ptr<bool> alive;
    Json page_id;
    ipc::Reply<void> reply;
  };
  g_dbus_connection_call(
      bus, SERVICE, PATH, INTERFACE, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!answer) {
          p->reply(fail(std::string("Failed to show the notification: ") + (error ? error->message : "unknown error")));
          return;
        }
        guint32 id = 0;
        g_variant_get(answer, "(u)", &id);
        // `alive` expires with the plugin, so it is tested before `self` is touched. The page gets
        // its reply either way.
        if (!p->page_id.is_null() && !p->alive.expired()) p->self->page_ids_[id] = p->page_id;
        p->reply({});
      },
      new Pending{this, alive_, page_id, std::move(reply)});
}

void NotificationPlugin::remove_active(const std::vector<Json>& notifications) {
  GDBusConnection* bus = connection();
  for (auto& n : notifications) {
    if (!n.is_object() || !n.contains("id")) continue;
    // The map is keyed by daemon id, so the page id is searched by value. Several entries may
    // match: with 7 and 9 both mapped to page id 5, removing 5 closes both.
    for (auto it = page_ids_.begin(); it != page_ids_.end();)
      if (it->second == n["id"]) {
        // Without a bus the entries are still forgotten. The close call's result is ignored.
        if (bus)
          g_dbus_connection_call(bus, SERVICE, PATH, INTERFACE, "CloseNotification", g_variant_new("(u)", it->first),
                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        it = page_ids_.erase(it);
      } else {
        ++it;
      }
  }
}

void NotificationPlugin::register_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  auto command = [](std::string_view name) { return plugin_command("notification", name); };
  // The desktop has no notification permission of its own.
  reg.sync(command("is_permission_granted"), {}, [](CallContext&) -> Result<bool> { return true; });
  reg.sync(command("request_permission"), {},
           [](CallContext&) -> Result<PermissionState> { return PermissionState::Granted; });
  // Deferred, because the reply is only known when the daemon answers.
  reg.deferred(command("notify"), {"options"},
               [](CallContext& ctx, ipc::Reply<void> reply, NotificationOptions options) {
                 auto self = ctx.plugin_as<NotificationPlugin>();
                 if (!self) return reply(fail(self.error()));
                 (*self)->notify(ctx.app, options, std::move(reply));
               });
  reg.sync(command("remove_active"), {"notifications"},
           [](CallContext& ctx, std::vector<Json> notifications) -> Result<void> {
             auto* self = TRY(ctx.plugin_as<NotificationPlugin>());
             self->remove_active(notifications);
             return {};
           });
}

}  // namespace halvi::plugins
