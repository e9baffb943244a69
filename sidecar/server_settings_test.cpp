/*
 * Checks the settings functions against real files in a temporary directory, comparing what they
 * return with the JSON on disk. The shared store registry is reset around each fixture test, and
 * once in the middle of a test to stand for a restart. Further tests cover sharing a store with
 * another user of the registry, the error prefixes, and the argument type and command
 * registration.
 */
#include "sidecar/server_settings.hpp"

#include <gtest/gtest.h>

#include "persistence/kv_store.hpp"
#include "persistence/store_protocol.hpp"
#include "platform/command_registry.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;

class Settings : public ::testing::Test {
 protected:
  TempDir t;
  fs::path file = t.path() / persistence::SETTINGS_STORE;
  // The registry outlives a single test, so it is cleared on both sides to keep open stores from
  // carrying over.
  void SetUp() override { persistence::StoreRegistry::shared().reset(); }
  void TearDown() override { persistence::StoreRegistry::shared().reset(); }
  Json on_disk() { return Json::parse(read_file(file)); }
};

TEST_F(Settings, DefaultServerRoundTripAndNullDeletes) {
  EXPECT_EQ(*get_default_server_url(t.path()), std::nullopt);
  // The surrounding spaces must survive, which shows that the url is stored without trimming.
  ASSERT_TRUE(set_default_server_url(t.path(), " http://10.0.0.2:4096 "));
  EXPECT_EQ(*get_default_server_url(t.path()), " http://10.0.0.2:4096 ");
  EXPECT_EQ(on_disk()["defaultServerUrl"], " http://10.0.0.2:4096 ");
  // After a restart too.
  persistence::StoreRegistry::shared().reset();
  // With the registry cleared, this value has to come from the file.
  EXPECT_EQ(*get_default_server_url(t.path()), " http://10.0.0.2:4096 ");
  ASSERT_TRUE(set_default_server_url(t.path(), std::nullopt));
  EXPECT_EQ(*get_default_server_url(t.path()), std::nullopt);
  // The key itself must be gone, not stored as null.
  EXPECT_FALSE(on_disk().contains("defaultServerUrl"));
}

TEST_F(Settings, NonTextValuesReadAsNoneAndOtherKeysStay) {
  // Written before the first open, so the store loads a wrongly typed url and a key these
  // functions do not know.
  write_file(file, R"({"linuxDisplayConfig":{"mode":"x11"},"defaultServerUrl":5})");
  EXPECT_EQ(*get_default_server_url(t.path()), std::nullopt);
  ASSERT_TRUE(set_wsl_config(t.path(), WslConfig{true}));
  // The switch still reads as off, although the assertion on the file below finds true stored.
  EXPECT_EQ(get_wsl_config(), WslConfig{false});
  ASSERT_TRUE(set_default_server_url(t.path(), "sidecar"));
  auto j = on_disk();
  EXPECT_EQ(j["linuxDisplayConfig"], Json::parse(R"({"mode":"x11"})"));
  EXPECT_EQ(j["wslEnabled"], true);
  EXPECT_EQ(j["defaultServerUrl"], "sidecar");
}

TEST_F(Settings, TheStorePluginsValueIsSeenByTheHost) {
  auto store = persistence::StoreRegistry::shared().open(file);
  ASSERT_TRUE(store);
  (*store)->set("defaultServerUrl", "http://page.example:1");
  // The test made no save of its own, so the host must be reading the same open store.
  EXPECT_EQ(*get_default_server_url(t.path()), "http://page.example:1");
  ASSERT_TRUE(set_default_server_url(t.path(), "http://host.example:2"));
  // The handle opened earlier sees the host's change as well.
  EXPECT_EQ((*store)->get("defaultServerUrl"), Json("http://host.example:2"));
}

TEST_F(Settings, OpenAndSaveFailuresAreNamed) {
  write_file(file, "{ not json");
  EXPECT_TRUE(get_default_server_url(t.path()).error().starts_with("Failed to open settings store: "));
  // The rest of the test uses another directory, so the broken file plays no further part.
  fs::remove(file);
  fs::create_directories(t.path() / "ro");
  ASSERT_TRUE(get_default_server_url(t.path() / "ro"));  // opened, nothing on disk yet
  // A folder where the commit keeps the last-good copy.
  fs::create_directories(t.path() / "ro" / (std::string(".") + persistence::SETTINGS_STORE + ".last-good") / "x");
  // The save has to fail because a non-empty folder occupies the path of the last-good copy.
  // Opening the store had succeeded above.
  auto saved = set_default_server_url(t.path() / "ro", "x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save settings: ")) << saved.error();
}

TEST(WslConfigArgument, NeedsABooleanEnabled) {
  EXPECT_EQ(Json::parse(R"({"enabled":true,"other":1})").get<WslConfig>(), WslConfig{true});
  // A missing member, a member of the wrong type, and a value that is not an object.
  for (const char* bad : {R"({})", R"({"enabled":"yes"})", R"([true])"})
    EXPECT_THROW((void)Json::parse(bad).get<WslConfig>(), std::invalid_argument) << bad;
  ipc::CommandRegistry reg;
  register_sidecar_commands(reg);
  for (const char* name :
       {"install_cli", "get_default_server_url", "set_default_server_url", "get_wsl_config", "set_wsl_config"})
    EXPECT_TRUE(reg.contains(name)) << name;
  EXPECT_NE(reg.bindings_ts().find("export type WslConfig = { enabled: boolean };"), std::string::npos);
}

}  // namespace
}  // namespace halvi::sidecar
