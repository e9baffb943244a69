#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// The store commands: recover_store, stage_store, commit_store,
// backup_store, migrate_store.
void register_persistence_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
