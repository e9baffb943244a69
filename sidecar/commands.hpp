#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// The sidecar's IPC commands.
void register_sidecar_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
