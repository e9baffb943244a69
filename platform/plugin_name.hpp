#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace halvi::ipc {

// A plugin's command goes on the wire as "plugin:NAME|CMD"; that name is
// built and taken apart here only.
struct PluginCommandName {
  std::string plugin;
  std::string command;
};
std::string plugin_command(std::string_view plugin, std::string_view command);
// Whether a called name is meant for a plugin (it may still not parse).
bool is_plugin_command(std::string_view name);
// {NAME, CMD}; nothing for a host command or a name without the bar.
std::optional<PluginCommandName> split_plugin_command(std::string_view name);

// The bridge's own events, granted like a plugin's commands but answered
// without a plugin instance.
inline constexpr std::string_view EVENT_PLUGIN = "event";

}  // namespace halvi::ipc
