#pragma once
// IPC entry of the git snapshot.
#include "platform/command_registry.hpp"

namespace halvi {

void register_snapshot_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
