#pragma once
// IPC entry of the handoff folder.
#include "platform/command_registry.hpp"

namespace halvi {

void register_handoff_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
