// Every async command once, through the dispatcher and the hop to the
// blocking pool. Its worth is under the sanitizers (scripts/test-sanitized):
// a closure freed twice on the way, or a frame read after it ended, is
// reported there; here it proves each command answers at all.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "host/all_commands.hpp"
#include "host/init_state.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/testing/test_loop.hpp"
#include "project/runtime_store.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {
namespace {

TEST(AsyncCommands, EachAnswersOnceThroughTheBlockingPool) {
  persistence::testing::TempDir data;
  // Whatever a command would install or write stays in the temporary home.
  ::setenv("HOME", data.path().c_str(), 1);
  Runtime rt{2, 2};
  testing::TestLoop loop{rt};
  App app{"dev.halvi.desktop", AppPaths{data.path(), data.path(), data.path(), data.path() / "logs"}, rt};
  auto phases = std::make_shared<PhaseChannel>(InitStep{InitStep::Phase::Done});
  app.manage(std::make_shared<InitState>(InitState{phases}));
  std::promise<sidecar::ServerReadyData> ready;
  ready.set_value({"http://127.0.0.1:4096", "halvi", "pw"});
  app.manage(std::make_shared<sidecar::SidecarReady>(sidecar::SidecarReady{ready.get_future().share()}));
  app.manage(std::make_shared<project::ProjectRuntimeStore>());
  std::string project = data.path() / "project";
  std::filesystem::create_directories(project);

  const std::map<std::string, Json> args = {
      {"install_cli", Json::object()},
      {"await_initialization", {{"events", {{"__channel__", 1u}}}}},
      {"set_default_server_url", {{"url", "http://127.0.0.1:4096"}}},
      {"parse_markdown_command", {{"markdown", "# Title\n\n*text*"}}},
      {"store_asset", {{"mime", "image/png"}, {"data", "iVBORw0KGgo="}}},
      {"load_asset", {{"url", "halvi-asset://localhost/0.png"}, {"mime", "image/png"}}},
      {"backup_store", {{"name", "default.dat"}}},
      {"rewrite_store_backup", {{"name", "default.dat"}, {"key", "k"}, {"value", nullptr}}},
      {"recover_store", {{"name", "default.dat"}}},
      {"stage_store", {{"name", "default.dat"}}},
      {"commit_store", {{"name", "default.dat"}}},
      {"migrate_store", {{"name", "default.dat"}}},
      {"snapshot_project", {{"directory", project}, {"projectName", nullptr}}},
      {"get_project_runtime_status", {{"directory", project}, {"configuredCommand", nullptr}}},
      {"get_secret", {{"key", "k"}}},
      {"set_secret", {{"key", "k"}, {"value", "v"}}},
      {"delete_secret", {{"key", "k"}}},
      {"plugin:store|load",
       {{"path", "default.dat"}, {"options", {{"autoSave", false}, {"defaults", Json::object()}}}}},
      {"plugin:store|save", {{"rid", 1}}},
  };
  auto reg = make_command_registry();
  std::set<std::string> called;
  for (auto& c : reg.commands()) {
    if (!c.async) continue;
    auto it = args.find(c.name);
    if (it == args.end()) {
      ADD_FAILURE() << c.name << " has no arguments in this test's table";
      continue;
    }
    std::optional<Result<Json>> answer;
    ipc::Invoke call{c.name, it->second, "main",
                     [&](Result<Json> r) {
                       answer = std::move(r);
                       loop.quit();
                     },
                     [](std::uint64_t, Json) {}};
    ASSERT_TRUE(reg.dispatch(app, std::move(call))) << c.name;
    while (!answer)
      if (!loop.run_until_quit(std::chrono::seconds(30))) break;
    EXPECT_TRUE(answer) << c.name << " never answered";
    // An argument error would mean the body never ran.
    if (answer && !*answer) {
      EXPECT_EQ(answer->error().find("invalid args"), std::string::npos) << answer->error();
    }
    called.insert(c.name);
  }
  EXPECT_EQ(called.size(), args.size()) << "the table names a command that is not async";
  rt.shutdown();
}

}  // namespace
}  // namespace halvi
