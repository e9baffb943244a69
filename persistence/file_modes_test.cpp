// What the stores write is the user's alone, whatever the umask: the
// settings store holds server addresses with their credentials, and the
// machine may be shared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "persistence/assets.hpp"
#include "persistence/backup.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/migrate.hpp"
#include "persistence/startup_repairs.hpp"
#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class PermissiveUmask {
 public:
  PermissiveUmask() : old_(::umask(0)) {}
  ~PermissiveUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The mode of the file itself, never of a link's target; 0 when absent.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Result<void> save(const fs::path& data, const std::string& name, const std::string& key) {
  TRY(stage_store_file(data, name));
  KvStore store(data / name);
  store.set(key, "http://user:secret@host");
  TRY(store.save());
  return commit_store_file(data, name);
}

TEST(StoreFileModes, EveryFileAndDirectoryTheStoresMakeIsPrivate) {
  PermissiveUmask umask;
  TempDir dir;
  // Neither the data directory nor its parent exists yet.
  const fs::path data = dir / "share/app";
  const std::string png = "iVBORw0KGgo=";

  ASSERT_TRUE(stage_store_file(data, "s.dat"));
  const mode_t marker = mode_of(data / ".s.dat.pending");
  KvStore first(data / "s.dat");
  first.set("a", 1);
  ASSERT_TRUE(first.save());
  ASSERT_TRUE(commit_store_file(data, "s.dat"));
  ASSERT_TRUE(save(data, "s.dat", "defaultServerUrl"));
  ASSERT_TRUE(stage_store_file(data, "t.dat"));  // left staged: its pending copy stays
  ASSERT_TRUE(backup_store_file(data, "s.dat"));
  ASSERT_TRUE(rewrite_store_backup(data, "s.dat", "defaultServerUrl", "http://host"));
  auto asset = write_asset(data, "image/png", png);
  ASSERT_TRUE(asset) << asset.error();
  ASSERT_TRUE(write_store(data, "m.dat", nlohmann::json{{"k", 1}}));
  auto settings = open_protected_store(data, SETTINGS_STORE);
  ASSERT_TRUE(settings) << settings.error();
  (*settings)->set("defaultServerUrl", "http://user:secret@host");
  ASSERT_TRUE(save_protected_store(data, SETTINGS_STORE, **settings));
  ensure_default_halvi_config_in(dir / "config");

  struct Case {
    const char* what;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {"the data directory", mode_of(data), 0700},
      {"the data directory's new parent", mode_of(dir / "share"), 0700},
      {"the first save's marker", marker, 0600},
      {"a store file", mode_of(data / "s.dat"), 0600},
      {"its last-good copy", mode_of(data / ".s.dat.last-good"), 0600},
      {"a pending copy", mode_of(data / ".t.dat.pending"), 0600},
      {"the backup directory", mode_of(data / "store-backups"), 0700},
      {"a backup", mode_of(data / "store-backups/s.dat.pre-assets.bak"), 0600},
      {"its checksum", mode_of(data / "store-backups/s.dat.pre-assets.bak.sha256"), 0600},
      {"the asset directory", mode_of(data / ASSET_DIR), 0700},
      {"an asset", mode_of(*asset), 0600},
      {"a migrated store", mode_of(data / "m.dat"), 0600},
      {"the settings store", mode_of(data / SETTINGS_STORE), 0600},
      {"the agent's configuration directory", mode_of(dir / "config/halvi"), 0700},
      {"the agent's configuration", mode_of(dir / "config/halvi/halvi.jsonc"), 0600},
  };
  for (auto& c : cases) EXPECT_EQ(c.mode, c.expected) << c.what << ": " << std::oct << c.mode << ", not " << c.expected;
  // Nothing else is left in the data directory, no temporary file included.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".halvi.settings.dat.last-good", ".m.dat.last-good", ".s.dat.last-good",
                                             ".t.dat.pending", ASSET_DIR.data(), "halvi.settings.dat", "m.dat", "s.dat",
                                             "store-backups"}));
}

TEST(StoreFileModes, AStoreWrittenBeforeFilesWerePrivateBecomesPrivate) {
  PermissiveUmask umask;
  TempDir dir;
  const fs::path data = dir.path();
  struct Case {
    const char* what;
    std::function<Result<void>()> rewrite;
    std::vector<fs::path> files;
  } cases[] = {
      {"a save through the protocol",
       [&] { return save(data, "s.dat", "k"); },
       {data / "s.dat", data / ".s.dat.last-good"}},
      {"a save in place", [&] { return KvStore(data / "s.dat").save(); }, {data / "s.dat"}},
      {"a backup", [&] { return backup_store_file(data, "s.dat"); }, {data / "store-backups/s.dat.pre-assets.bak"}},
  };
  for (auto& c : cases) {
    fs::remove_all(data / "store-backups");
    write_file(data / "s.dat", "{\"k\":\"http://user:secret@host\"}");
    ASSERT_EQ(::chmod((data / "s.dat").c_str(), 0644), 0);
    ASSERT_TRUE(c.rewrite()) << c.what;
    for (auto& f : c.files) EXPECT_EQ(mode_of(f), 0600u) << c.what << ": " << f.filename();
  }
}

}  // namespace
}  // namespace halvi::persistence
