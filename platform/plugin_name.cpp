/*
 * Builds and splits the wire names of plugin commands, with one prefix shared by both directions.
 */
#include "platform/plugin_name.hpp"

namespace halvi::ipc {

namespace {
constexpr std::string_view PLUGIN_PREFIX = "plugin:";
}  // namespace

std::string plugin_command(std::string_view plugin, std::string_view command) {
  return std::string(PLUGIN_PREFIX) + std::string(plugin) + "|" + std::string(command);
}

bool is_plugin_command(std::string_view name) { return name.starts_with(PLUGIN_PREFIX); }

std::optional<PluginCommandName> split_plugin_command(std::string_view name) {
  auto bar = name.find('|');
  if (!is_plugin_command(name) || bar == std::string_view::npos) return std::nullopt;
  // In "plugin:dialog|open" the prefix is 7 long and the bar is at 13, so the plugin is the 6
  // characters from 7. A later bar stays in the command.
  return PluginCommandName{std::string(name.substr(PLUGIN_PREFIX.size(), bar - PLUGIN_PREFIX.size())),
                           std::string(name.substr(bar + 1))};
}

}  // namespace halvi::ipc
