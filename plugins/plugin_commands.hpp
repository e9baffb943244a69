#pragma once
// The plugins' commands in the one command registry, under the names the
// page calls them by ("plugin:NAME|CMD"). The bridge reaches one only after
// the capability check, with the plugin instance the call is for.
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_registry.hpp"

namespace halvi::plugins {

// Every plugin's commands; each plugin class adds its own.
void register_plugin_commands(ipc::CommandRegistry& reg);

using ipc::plugin_command;

// The window a call names by its label, else the calling window.
std::string target_label(const ipc::CallContext& ctx, const std::optional<std::string>& label);

}  // namespace halvi::plugins
