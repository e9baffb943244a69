/*
 * Assembles the table of host and plugin commands, along with two typed events, and puts it into
 * one fixed order. make_command_registry() passes a single local registry by reference through
 * each module's register function. Once the registry is full, it gets the list from
 * command_order(), which holds names alone, and is then returned to the caller.
 */
#include "host/command_registry.hpp"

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

// Each module adds its bodies through its own register_*_commands(); this
// file only gathers them and fixes the order the page's bindings use.

namespace halvi {

// The list is a function-local static: it is built on the first call, which C++ makes thread-safe,
// and the returned reference stays valid until static destruction at exit. The names are plain
// strings, so the compiler can't catch one that differs from its registration.
const std::vector<std::string>& command_order() {
  static const std::vector<std::string> order = {
      "kill_sidecar",
      "install_cli",
      "get_permissions",
      "request_permissions",
      "open_settings",
      "await_initialization",
      "get_default_server_url",
      "set_default_server_url",
      "get_wsl_config",
      "set_wsl_config",
      "get_display_backend",
      "set_display_backend",
      "parse_markdown_command",
      "check_app_exists",
      "wsl_path",
      "resolve_app_path",
      "open_path",
      "ensure_directory",
      "store_asset",
      "load_asset",
      "backup_store",
      "recover_store",
      "stage_store",
      "commit_store",
      "migrate_store",
      "gc_assets",
      "renderer_heartbeat",
      "renderer_close_ready",
      "renderer_close_cancel",
      "renderer_close_listening",
      "open_external_url",
      "open_open_source_licenses",
      "snapshot_project",
      "generate_project_handoff",
      "get_project_runtime_status",
      "start_project_runtime",
      "stop_project_runtime",
  };
  return order;
}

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
  // Comes after the last register call, so that the ordering sees the commands of every module.
  reg.order_by(command_order());
  return reg;
}

}  // namespace halvi
