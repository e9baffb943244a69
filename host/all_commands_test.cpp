#include "host/all_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "config/capabilities.hpp"

namespace halvi {
namespace {

// The page's side of every host command: its name, whether it runs off the
// main thread, and its argument keys on the wire ("?": may be null), in the
// order of the registrations (and so of the bindings). Deliberate departures
// are noted on their rows.
TEST(HostCommands, TheRegisteredTableInOrder) {
  struct Row {
    const char* name;
    bool async;
    std::vector<std::string> args;
  };
  const Row table[] = {
      {"await_initialization", true, {"events"}},
      {"renderer_heartbeat", false, {}},
      {"renderer_close_ready", false, {}},
      {"renderer_close_cancel", false, {}},
      {"renderer_close_listening", false, {}},
      {"backup_store", true, {"name"}},
      {"rewrite_store_backup", true, {"name", "key", "value?"}},
      {"recover_store", true, {"name"}},
      {"stage_store", true, {"name"}},
      {"commit_store", true, {"name"}},
      {"migrate_store", true, {"name"}},
      {"store_asset", true, {"mime", "data"}},
      {"load_asset", true, {"url", "mime"}},
      {"gc_assets", false, {}},
      {"get_project_runtime_status", true, {"directory", "configuredCommand?"}},
      {"start_project_runtime", false, {"directory", "configuredCommand?"}},
      {"stop_project_runtime", false, {"directory"}},
      {"snapshot_project", true, {"directory", "projectName?"}},
      {"generate_project_handoff", false, {"directory", "configuredCommand?"}},
      {"get_permissions", false, {}},
      {"request_permissions", false, {}},
      {"open_settings", false, {"permission"}},
      {"get_display_backend", false, {}},
      {"set_display_backend", false, {"backend"}},
      {"parse_markdown_command", true, {"markdown"}},
      {"check_app_exists", false, {"appName"}},
      {"wsl_path", false, {"path", "mode?"}},
      {"resolve_app_path", false, {"appName"}},
      {"open_path", false, {"path", "appName?"}},
      {"ensure_directory", false, {"path"}},
      {"open_external_url", false, {"url"}},
      {"open_open_source_licenses", false, {}},
      {"get_secret", true, {"key"}},
      {"set_secret", true, {"key", "value"}},
      {"delete_secret", true, {"key"}},
      {"kill_sidecar", false, {}},
      {"install_cli", true, {}},  // ruling: it runs the installer, which must not block the window
      {"get_default_server_url", false, {}},
      {"set_default_server_url", true, {"url?"}},
      {"get_wsl_config", false, {}},
      {"set_wsl_config", false, {"config"}},
  };
  auto reg = make_command_registry();
  const auto& commands = reg.commands();
  ASSERT_GE(commands.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto& row = table[i];
    const auto& c = commands[i];
    EXPECT_EQ(c.name, row.name) << "#" << i + 1;
    EXPECT_EQ(c.async, row.async) << row.name;
    std::vector<std::string> args;
    for (auto& a : c.args) args.push_back(a.name + (a.optional ? "?" : ""));
    EXPECT_EQ(args, row.args) << row.name;
  }
  // The table is every host command: only plugin commands follow it.
  for (size_t i = std::size(table); i < commands.size(); ++i)
    EXPECT_TRUE(commands[i].name.starts_with("plugin:")) << commands[i].name << " is missing from the table";
}

// The committed bindings call every registered command, host and plugin,
// exactly once, and nothing else; a plugin command is registered only where
// the capability tables let a page reach it.
TEST(HostCommands, TheBindingsCoverEveryRegisteredCommand) {
  std::ifstream in(std::string(HALVI_SOURCE_DIR) + "/web/shell/bindings.ts");
  ASSERT_TRUE(in) << "web/shell/bindings.ts";
  std::stringstream text;
  text << in.rdbuf();
  std::string ts = text.str();
  std::map<std::string, int> bound;
  static const std::regex CALL(R"re(invoke<.*?>\("([^"]+)")re");
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), CALL); it != std::sregex_iterator(); ++it)
    ++bound[(*it)[1].str()];

  auto reg = make_command_registry();
  std::map<std::string, int> registered;
  std::size_t plugin_commands = 0;
  const auto& caps = config::CapabilityTable::compiled_in();
  for (auto& c : reg.commands()) {
    ++registered[c.name];
    if (!c.name.starts_with("plugin:")) continue;
    ++plugin_commands;
    auto bar = c.name.find('|');
    ASSERT_NE(bar, std::string::npos) << c.name;
    EXPECT_TRUE(caps.check(c.name.substr(7, bar - 7), c.name.substr(bar + 1), "main", true))
        << c.name << " is registered but no page may call it";
  }
  EXPECT_GT(plugin_commands, 0u);
  EXPECT_EQ(bound, registered);
}

}  // namespace
}  // namespace halvi
