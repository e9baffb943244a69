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
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

inline constexpr const char* CLICK_EVENT = "notification://clicked";

// The "image-data" hint for an embedded image, or nothing when the URL does
// not name an image of the interface.
GVariant* embedded_icon_hint(const config::AssetTable& assets, const std::string& app_origin, const std::string& url);

class NotificationPlugin : public ShellPlugin {
 public:
  NotificationPlugin(const config::AssetTable* assets, std::string app_origin, std::string app_name)
      : assets_(assets), origin_(std::move(app_origin)), app_name_(std::move(app_name)) {}
  ~NotificationPlugin() override;
  std::string name() const override { return "notification"; }
  bool handle(App& app, PluginCall& call) override;

 private:
  GDBusConnection* connection();
  void notify(App& app, PluginCall& call);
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
