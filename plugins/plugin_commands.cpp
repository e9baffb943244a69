#include "plugins/plugin_commands.hpp"

#include "plugins/clipboard_plugin.hpp"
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

namespace halvi::plugins {

void register_plugin_commands(ipc::CommandRegistry& reg) {
  DeepLinkPlugin::register_commands(reg);
  OsPlugin::register_commands(reg);
  WindowStatePlugin::register_commands(reg);
  StorePlugin::register_commands(reg);
  DialogPlugin::register_commands(reg);
  ShellOpenPlugin::register_commands(reg);
  ProcessPlugin::register_commands(reg);
  OpenerPlugin::register_commands(reg);
  ClipboardPlugin::register_commands(reg);
  HttpPlugin::register_commands(reg);
  NotificationPlugin::register_commands(reg);
  WindowPlugin::register_commands(reg);
  WebviewPlugin::register_commands(reg);
  ImagePlugin::register_commands(reg);
  ResourcesPlugin::register_commands(reg);
}

std::string plugin_command(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

std::string target_label(const ipc::CallContext& ctx, const std::optional<std::string>& label) {
  return label ? *label : ctx.window;
}

}  // namespace halvi::plugins
