/*
 * These tests call the store commands through the registry, as JSON arguments in and JSON results
 * or error texts out, on an App whose data directory lies in a temporary folder. They check the
 * wiring: the argument names, the resolving of the directory and the passing on of each
 * operation's own error. The file operations run for real, so their effects are read back from
 * disk.
 */
#include "persistence/commands.hpp"

#include <gtest/gtest.h>

#include "persistence/testing/call_command.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi {
namespace {

using persistence::testing::read_file;
using persistence::testing::TempDir;
using persistence::testing::write_file;

// The order of the members matters: the loop and the app are built on the runtime, so it is
// declared before them and destroyed after them.
struct StoreCommands : ::testing::Test {
  TempDir dir;
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  std::unique_ptr<App> app;
  ipc::CommandRegistry reg;

  void SetUp() override {
    AppPaths paths;
    // Only the path is set; a test that needs the folder creates it itself.
    paths.data_dir = dir / "data";
    app = std::make_unique<App>("test.app", paths, rt);
    register_persistence_commands(reg);
  }

  Result<Json> call(App& target, const std::string& cmd, Json args) {
    return persistence::testing::call_command(reg, target, loop, cmd, std::move(args));
  }
  Result<Json> call(const std::string& cmd, Json args) { return call(*app, cmd, std::move(args)); }
};

TEST_F(StoreCommands, ASaveRoundTripsThroughTheCommands) {
  std::filesystem::create_directories(dir / "data");
  write_file(dir / "data" / "default.dat", "{\"a\":1}");
  // An operation without a result value answers JSON null on success.
  EXPECT_EQ(call("recover_store", {{"name", "default.dat"}}), Json(nullptr));
  // False means nothing was migrated, since this is not the global store's name.
  EXPECT_EQ(call("migrate_store", {{"name", "default.dat"}}), Json(false));
  EXPECT_EQ(call("backup_store", {{"name", "default.dat"}}), Json(nullptr));
  EXPECT_EQ(call("stage_store", {{"name", "default.dat"}}), Json(nullptr));
  // This write stands for the page's save, which belongs between staging and commit. The commit
  // then leaves the content from before it, "a" as 1, as the last good copy.
  write_file(dir / "data" / "default.dat", "{\"a\":2}");
  EXPECT_EQ(call("commit_store", {{"name", "default.dat"}}), Json(nullptr));
  EXPECT_EQ(read_file(dir / "data" / ".default.dat.last-good"), "{\"a\":1}");
  EXPECT_EQ(read_file(dir / "data" / "store-backups" / "default.dat.pre-assets.bak"), "{\"a\":1}");
}

TEST_F(StoreCommands, ErrorsAreTheOperationsTexts) {
  for (std::string cmd : {"recover_store", "stage_store", "commit_store", "backup_store", "migrate_store"}) {
    auto r = call(cmd, {{"name", "../x.dat"}});
    // Migration looks only at the global store's exact name.
    if (cmd == "migrate_store") {
      EXPECT_EQ(r, Json(false));
    } else {
      ASSERT_FALSE(r) << cmd;
      EXPECT_EQ(r.error(), "Invalid store name") << cmd;
    }
    // The missing argument is refused before the operation runs, so migrate_store fails here
    // although it accepts the bad name above.
    auto missing = call(cmd, Json::object());
    ASSERT_FALSE(missing) << cmd;
    EXPECT_NE(missing.error().find("missing required key name"), std::string::npos) << missing.error();
  }
}

TEST_F(StoreCommands, AnUnknownDataDirectoryIsAResolveError) {
  // Empty paths leave no data directory to resolve, so the command ends before any file is
  // touched.
  App bare("test.app", AppPaths{}, rt);
  auto r = call(bare, "stage_store", {{"name", "default.dat"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to resolve app data directory: ")) << r.error();
}

}  // namespace
}  // namespace halvi
