#pragma once
// The notification plugin over the desktop's notification service
// (org.freedesktop.Notifications on the session bus). The page's icon URL
// names a file of the embedded interface, which a notification daemon cannot
// load, so its pixels travel in the notification itself. A click comes back
// to the page as "notification://clicked" with the page's own id.
#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/asset_table.hpp"
#include "gtk/gobject_ptr.hpp"
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "platform/record.hpp"

namespace halvi::plugins {

inline constexpr const char* CLICK_EVENT = "notification://clicked";

// What `request_permission` answers (always granted: the desktop asks nothing).
enum class PermissionState { Granted, Denied, Default };
HALVI_ENUM(PermissionState, {PermissionState::Granted, "granted"}, {PermissionState::Denied, "denied"},
           {PermissionState::Default, "default"})

// `notify`'s options; `id` is the page's own, sent back with a click.
struct NotificationOptions {
  Json id = nullptr;
  std::string title;
  std::string body;
  std::string icon;  // a URL of the interface's own images
};
HALVI_RECORD(NotificationOptions, Defaults, field("id", &NotificationOptions::id),
             field("title", &NotificationOptions::title), field("body", &NotificationOptions::body),
             field("icon", &NotificationOptions::icon))

// The "image-data" hint for an embedded image, or nothing when the URL does
// not name an image of the interface.
GVariant* embedded_icon_hint(const config::AssetTable& assets, const std::string& app_origin, const std::string& url);

class NotificationPlugin : public ShellPlugin {
 public:
  NotificationPlugin(const config::AssetTable* assets, std::string app_origin, std::string app_name)
      : assets_(assets), origin_(std::move(app_origin)), app_name_(std::move(app_name)) {}
  ~NotificationPlugin() override;
  std::string name() const override { return "notification"; }
  static void register_commands(ipc::CommandRegistry& reg);

 private:
  GDBusConnection* connection();
  void notify(App& app, const NotificationOptions& options, ipc::Reply<void> reply);
  void remove_active(const std::vector<Json>& notifications);
  void on_signal(const char* signal, GVariant* params);

  const config::AssetTable* assets_;
  std::string origin_;
  std::string app_name_;
  App* app_ = nullptr;
  gtk::GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  std::map<std::uint32_t, Json> page_ids_;  // daemon id -> page id (main thread)
  // Answers of the daemon that arrive after the plugin has gone are dropped
  // (both on the main thread).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvi::plugins

HALVI_ENUM_TS(halvi::plugins::PermissionState, "PermissionState")
