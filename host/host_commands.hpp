#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// Display backend, Markdown and the small desktop commands.
void register_host_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
