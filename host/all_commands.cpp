#include "host/all_commands.hpp"

#include "host/host_commands.hpp"
#include "host/main_window.hpp"
#include "host/startup.hpp"
#include "persistence/asset_commands.hpp"
#include "persistence/commands.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/secret_commands.hpp"
#include "project/handoff_commands.hpp"
#include "project/runtime_commands.hpp"
#include "project/snapshot_commands.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/migration_progress.hpp"

// Each module adds its commands through its own register_*_commands(); the
// order of the calls here, and of the registrations in each, is the table
// order of the page's bindings.

namespace halvi {

ipc::CommandRegistry make_command_registry() {
  ipc::CommandRegistry reg;
  // register_<module>_commands(reg) calls go here, one line per module.
  (void)reg.event<std::nullptr_t>("loading-window-complete");
  (void)reg.event<sidecar::SqliteMigrationProgress>("sqlite-migration-progress");
  register_startup_commands(reg);
  register_window_commands(reg);
  register_persistence_commands(reg);
  register_asset_commands(reg);
  register_project_runtime_commands(reg);
  register_snapshot_commands(reg);
  register_handoff_commands(reg);
  register_host_commands(reg);
  register_secret_commands(reg);
  register_sidecar_commands(reg);
  plugins::register_plugin_commands(reg);
  return reg;
}

}  // namespace halvi
