/*
 * Fills the command registry with the commands of all these plugins and adds the event commands,
 * which need no plugin instance. Registration works through static methods, so it can run before
 * any plugin object exists; handlers that need an instance look it up from the call's context.
 */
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

namespace {

// Events belong to the bridge, not to a plugin instance.
void register_event_commands(ipc::CommandRegistry& reg) {
  // A missing payload is sent as null, so listeners get a value in either case.
  reg.sync(plugin_command(ipc::EVENT_PLUGIN, "emit"), {"event", "payload"},
           [](ipc::CallContext& ctx, std::string event, std::optional<Json> payload) -> Result<void> {
             ctx.app.emit(event, payload.value_or(nullptr));
             return {};
           });
  // The host's listeners get the event without its target; only the page emitter receives the
  // label. That emitter may be unset, in which case the event stays within the host.
  reg.sync(
      plugin_command(ipc::EVENT_PLUGIN, "emit_to"), {"target", "event", "payload"},
      [](ipc::CallContext& ctx, std::string target, std::string event, std::optional<Json> payload) -> Result<void> {
        Json value = payload.value_or(nullptr);
        ctx.app.emit_to_host(event, value);
        if (ctx.app.page_emitter) ctx.app.page_emitter(event, value, target);
        return {};
      });
  // The page's listeners live in its own runtime; a call that reaches the
  // host anyway is done.
  for (const char* name : {"listen", "unlisten"})
    reg.sync(plugin_command(ipc::EVENT_PLUGIN, name), {}, [](ipc::CallContext&) -> Result<void> { return {}; });
}

}  // namespace

// Each class registers under its own plugin name. A new plugin has to be added here, or its
// commands are not registered by this function.
void register_plugin_commands(ipc::CommandRegistry& reg) {
  register_event_commands(reg);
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

// With the calling window "main", no label gives "main" and the label "settings" gives "settings".
// An empty string still counts as a label.
std::string target_label(const ipc::CallContext& ctx, const std::optional<std::string>& label) {
  return label ? *label : ctx.window;
}

}  // namespace halvi::plugins
