#include "host/all_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/capabilities.hpp"
#include "platform/plugin_name.hpp"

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
    if (!ipc::is_plugin_command(c.name)) continue;
    ++plugin_commands;
    auto name = ipc::split_plugin_command(c.name);
    ASSERT_TRUE(name) << c.name;
    EXPECT_TRUE(caps.check(name->plugin, name->command, "main", true))
        << c.name << " is registered but no page may call it";
  }
  EXPECT_GT(plugin_commands, 0u);
  EXPECT_EQ(bound, registered);
}

// docs/architecture.md tells a newcomer which host commands block the main
// thread: its two lists name every host command once, each where the
// registry puts it.
TEST(HostCommands, TheArchitectureDocListsEveryCommandAsRegistered) {
  std::ifstream in(std::string(HALVI_SOURCE_DIR) + "/docs/architecture.md");
  ASSERT_TRUE(in) << "docs/architecture.md";
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  auto start = doc.find("A command registered with `reg.sync(...)`");
  auto split = doc.find("Everything that reads large files", start);
  auto end = doc.find("\n\n", split);
  ASSERT_NE(start, std::string::npos) << "the paragraph of the sync and async lists";
  ASSERT_NE(split, std::string::npos);
  auto names = [](const std::string& part) {
    static const std::regex NAME("`([a-z][a-z_]*)`");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(part.begin(), part.end(), NAME); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1].str());
    return out;
  };
  std::set<std::string> sync_listed = names(doc.substr(start, split - start));
  std::set<std::string> async_listed = names(doc.substr(split, end - split));
  std::set<std::string> sync, async;
  auto reg = make_command_registry();
  for (auto& c : reg.commands())
    if (!ipc::is_plugin_command(c.name)) (c.async ? async : sync).insert(c.name);
  EXPECT_EQ(sync_listed, sync) << "the sync list";
  EXPECT_EQ(async_listed, async) << "the async list";
}

}  // namespace
}  // namespace halvi
