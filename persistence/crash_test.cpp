// Kills a child at every file-changing call of a save, a backup and a
// recovery, then checks what the next start finds: the old content or the
// complete new one, never nothing and never a mix.
#include "persistence/testing/crash.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "persistence/backup.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "sidecar/server_settings.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::run_killed_at;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

Json content(const std::string& tag, int keys) {
  Json j = Json::object();
  for (int i = 0; i < keys; ++i) j[tag + std::to_string(i)] = std::string(200, static_cast<char>('a' + i % 26));
  return j;
}

bool save(const fs::path& dir, const Json& value) {
  if (!stage_store_file(dir, "s.dat")) return false;
  KvStore store(dir / "s.dat", value);
  if (!store.save()) return false;
  return commit_store_file(dir, "s.dat").has_value();
}

// What the page would load on the next start (after its recovery call).
Result<Json> next_start(const fs::path& dir) {
  TRY(recover_store_file(dir, "s.dat"));
  auto store = TRY(KvStore::load(dir / "s.dat"));
  return Json(store->entries().empty() ? Json::object() : [&] {
    Json j = Json::object();
    for (auto& [k, v] : store->entries()) j[k] = v;
    return j;
  }());
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

struct Layout {
  std::string name;
  std::optional<Json> before;  // the committed content, or no store yet
};

// After a kill, recovery itself is killed at every call of its own, and a
// full recovery afterwards must still find old or new.
long crash_recovery_everywhere(const fs::path& crashed, const Json& old_value, const Json& new_value) {
  long points = 0;
  for (long j = 1;; ++j) {
    TempDir again;
    copy_tree(crashed, again.path());
    if (!run_killed_at(j, [&] { return recover_store_file(again.path(), "s.dat").has_value(); })) break;
    ++points;
    auto loaded = next_start(again.path());
    EXPECT_TRUE(loaded) << "recovery killed at " << j << ": " << loaded.error();
    if (loaded) {
      EXPECT_TRUE(*loaded == old_value || *loaded == new_value) << "recovery killed at " << j;
    }
  }
  return points;
}

TEST(CrashSafety, SaveSurvivesAKillAtEveryCall) {
  const Json new_value = content("new", 300);
  const Layout layouts[] = {
      {"first save", std::nullopt},
      {"existing store", content("old", 200)},
  };
  long points = 0, recovery_points = 0;
  for (const auto& layout : layouts) {
    const Json old_value = layout.before.value_or(Json::object());
    for (long k = 1;; ++k) {
      TempDir dir;
      if (layout.before) {
        ASSERT_TRUE(save(dir.path(), *layout.before));
        ASSERT_TRUE(save(dir.path(), *layout.before));  // a last-good copy too
      }
      if (!run_killed_at(k, [&] { return save(dir.path(), new_value); })) {
        EXPECT_EQ(next_start(dir.path()), new_value) << layout.name;
        break;
      }
      ++points;
      TempDir crashed;
      copy_tree(dir.path(), crashed.path());
      auto loaded = next_start(dir.path());
      ASSERT_TRUE(loaded) << layout.name << ", killed at " << k << ": " << loaded.error();
      EXPECT_TRUE(*loaded == old_value || *loaded == new_value) << layout.name << ", killed at " << k;
      // The store keeps working: the next save lands whole.
      const Json later = content("later", 50);
      ASSERT_TRUE(save(dir.path(), later)) << layout.name << ", killed at " << k;
      EXPECT_EQ(next_start(dir.path()), later);
      recovery_points += crash_recovery_everywhere(crashed.path(), old_value, new_value);
    }
  }
  std::cout << "crash points tried: save " << points << ", recovery after each " << recovery_points << "\n";
  RecordProperty("save_crash_points", static_cast<int>(points));
  RecordProperty("recovery_crash_points", static_cast<int>(recovery_points));
  EXPECT_GE(points, 6);
}

TEST(CrashSafety, HostSettingsSurviveAKillAtEveryCallOfASave) {
  // The settings commands save the host's own store; a kill anywhere in a
  // save must leave a store that opens with the old or the new value, and
  // the next save must land.
  const std::string old_url = "http://127.0.0.1:4096", new_url = "http://10.0.0.2:" + std::string(300, '7');
  long points = 0;
  for (long k = 1;; ++k) {
    TempDir dir;
    StoreRegistry::shared().reset();
    ASSERT_TRUE(sidecar::set_default_server_url(dir.path(), old_url));
    ASSERT_TRUE(sidecar::set_default_server_url(dir.path(), old_url));
    bool killed = run_killed_at(k, [&] { return sidecar::set_default_server_url(dir.path(), new_url).has_value(); });
    StoreRegistry::shared().reset();  // what the next process finds
    auto got = sidecar::get_default_server_url(dir.path());
    ASSERT_TRUE(got) << "killed at " << k << ": " << got.error();
    EXPECT_TRUE(*got == old_url || *got == new_url) << "killed at " << k;
    ASSERT_TRUE(sidecar::set_default_server_url(dir.path(), "http://later")) << "killed at " << k;
    StoreRegistry::shared().reset();
    auto later = sidecar::get_default_server_url(dir.path());
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, "http://later");
    if (!killed) break;
    ++points;
  }
  StoreRegistry::shared().reset();
  std::cout << "crash points tried: settings save " << points << "\n";
  EXPECT_GE(points, 4);
}

TEST(CrashSafety, StoreBehindASymbolicLinkSurvivesAKillAtEveryCall) {
  // The protocol acts on the link's target in its own directory; the link
  // stays a link and a kill never costs the old content.
  const Json old_value = content("old", 50), new_value = content("new", 80);
  long points = 0;
  for (long k = 1;; ++k) {
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    fs::create_symlink("elsewhere/real.dat", dir / "s.dat");
    ASSERT_TRUE(save(dir.path(), old_value));
    ASSERT_TRUE(save(dir.path(), old_value));
    bool killed = run_killed_at(k, [&] { return save(dir.path(), new_value); });
    auto loaded = next_start(dir.path());
    ASSERT_TRUE(loaded) << "killed at " << k << ": " << loaded.error();
    if (killed)
      EXPECT_TRUE(*loaded == old_value || *loaded == new_value) << "killed at " << k;
    else
      EXPECT_EQ(*loaded, new_value);
    EXPECT_TRUE(fs::is_symlink(dir / "s.dat")) << "killed at " << k;
    if (!killed) break;
    ++points;
  }
  std::cout << "crash points tried: save through a link " << points << "\n";
  EXPECT_GE(points, 4);
}

TEST(CrashSafety, RepairOfACorruptStoreSurvivesAKill) {
  // At rest with a torn store file (say, after a power cut) and a good
  // last-good copy: a kill inside the repair must not lose that copy.
  const Json good = content("good", 100);
  long points = 0;
  for (long k = 1;; ++k) {
    TempDir dir;
    write_file(dir / "s.dat", "{\"torn\":");
    write_file(dir / ".s.dat.last-good", good.dump());
    bool killed = run_killed_at(k, [&] { return recover_store_file(dir.path(), "s.dat").has_value(); });
    if (killed) ++points;
    EXPECT_EQ(next_start(dir.path()), good) << "killed at " << k;
    if (!killed) break;
  }
  std::cout << "crash points tried: repair " << points << "\n";
  EXPECT_GE(points, 1);
}

TEST(CrashSafety, BackupNeverLeavesAPartialFileUnderItsName) {
  const std::string store_bytes = content("image", 2000).dump();
  const fs::path bak = fs::path("store-backups") / "s.dat.pre-assets.bak";
  const fs::path sum = fs::path("store-backups") / "s.dat.pre-assets.bak.sha256";
  const Layout layouts[] = {{"no backup", std::nullopt}, {"invalid backup", Json("stale")}};
  long points = 0;
  for (const auto& layout : layouts) {
    for (long k = 1;; ++k) {
      TempDir dir;
      write_file(dir / "s.dat", store_bytes);
      if (layout.before) {
        fs::create_directories(dir / "store-backups");
        write_file(dir / bak, "x");
        write_file(dir / sum, std::string(64, '0'));
      }
      bool killed = run_killed_at(k, [&] { return backup_store_file(dir.path(), "s.dat").has_value(); });
      if (killed) ++points;
      auto b = read_file(dir / bak);
      if (b && *b != "x") {
        EXPECT_EQ(*b, store_bytes) << layout.name << ", killed at " << k;
      }
      EXPECT_EQ(read_file(dir / "s.dat"), store_bytes);
      // The next call ends with an intact backup of the store.
      ASSERT_TRUE(backup_store_file(dir.path(), "s.dat")) << layout.name << ", killed at " << k;
      EXPECT_EQ(read_file(dir / bak), store_bytes);
      EXPECT_EQ(read_file(dir / sum), sha256_file(dir / bak));
      if (!killed) break;
    }
  }
  std::cout << "crash points tried: backup " << points << "\n";
  RecordProperty("backup_crash_points", static_cast<int>(points));
  EXPECT_GE(points, 8);
}

}  // namespace
}  // namespace halvi::persistence
