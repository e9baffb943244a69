/*
 * Calls the three asset commands through a registry, with a temporary directory as the data
 * directory. The cases cover a store and load round trip, the error texts a caller receives, and
 * the claim of the sweep. That claim lives in the process-wide sweeper, so it is shared by both
 * apps used here.
 */
#include "persistence/asset_commands.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "persistence/testing/call_command.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi::persistence {
namespace {

// The order of the members matters: the loop and the app are built from rt, so it stands before
// them and is destroyed after them.
struct AssetCommands : ::testing::Test {
  testing::TempDir data;
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{data.path(), data.path(), {}, {}}, rt};
  ipc::CommandRegistry reg;

  void SetUp() override { register_asset_commands(reg); }

  Result<Json> call(App& on, const std::string& cmd, Json args) {
    return testing::call_command(reg, on, loop, cmd, std::move(args));
  }
  Result<Json> call(const std::string& cmd, Json args) { return call(app, cmd, std::move(args)); }
};

TEST_F(AssetCommands, StoreThenLoadRoundTripsOverIpc) {
  const std::string bytes(100'000, '\x42');
  auto url = call("store_asset", {{"mime", "image/jpeg"}, {"data", base64_encode(bytes)}});
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "halvi-asset://localhost/" + sha256_hex(bytes) + ".jpg");
  auto back = call("load_asset", {{"url", *url}, {"mime", "image/jpeg"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, base64_encode(bytes));

  EXPECT_EQ(call("store_asset", {{"mime", "image/png"}, {"data", "not base64"}}),
            fail("Persisted asset is not valid base64"));
  // The URL names a .jpg, so asking for it as PNG is refused although the file exists.
  EXPECT_EQ(call("load_asset", {{"url", *url}, {"mime", "image/png"}}), fail("Persisted asset type does not match"));
}

TEST_F(AssetCommands, UnresolvedDataDirectoryIsNamed) {
  App lost{"test.app", AppPaths{}, rt};
  for (auto [cmd, args] : {std::pair{"store_asset", Json{{"mime", "image/png"}, {"data", ""}}},
                           std::pair{"load_asset", Json{{"url", "x"}, {"mime", "image/png"}}}}) {
    auto r = call(lost, cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_TRUE(r.error().starts_with("Failed to resolve app data directory: ")) << r.error();
  }
  // A sweep that cannot resolve its directory releases its claim.
  EXPECT_EQ(call(lost, "gc_assets", Json::object()), Json(false));
  // True shows that the failed call above put the claim back to 0. Had it stayed, this call would
  // fall within the same day and answer false, as the next one does.
  EXPECT_EQ(call("gc_assets", Json::object()), Json(true));
  EXPECT_EQ(call("gc_assets", Json::object()), Json(false));
}

}  // namespace
}  // namespace halvi::persistence
