/*
 * Tests the search for asset names in raw bytes, single sweeps over a temporary data directory,
 * and the sweeper's daily claim. The current time is passed in as a number and files get
 * modification times to suit it, so the results do not depend on the real clock. The crash case
 * runs the sweep in a forked child that kills itself just before a chosen deletion, and the parent
 * then inspects the directory and sweeps again.
 */
#include "persistence/asset_gc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "persistence/testing/temp_dir.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace halvi::persistence {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Refs = std::set<std::string, std::less<>>;

// 64 equal digits have the shape of a content hash; the sweep goes by an asset's name and does not
// read its content.
std::string hex_of(char c) { return std::string(64, c); }

TEST(AssetReferences, FindsTokensAnywhereInTheBytes) {
  const std::string a = hex_of('a'), b = hex_of('b');
  struct Case {
    std::string bytes;
    Refs refs;
  };
  // Some near misses fail for different reasons. With ".web" the input has 68 characters, long
  // enough to be searched, but the ending is incomplete. With one digit less before ".png" it has
  // 67, so the loop never starts. ".PNG" fails because endings are matched in lower case only.
  const Case cases[] = {
      {R"({"img":"halvi-asset://localhost/)" + a + R"(.png"})", {a + ".png"}},
      {a + ".jpg" + b + ".gif", {a + ".jpg", b + ".gif"}},  // no delimiter needed
      {a + ".webp", {a + ".webp"}},
      {a + ".web", {}},
      {a + ".PNG", {}},
      {hex_of('A') + ".png", {hex_of('A') + ".png"}},  // kept as written, case and all
      {"0123" + a + ".png", {a + ".png"}},             // a longer run: its last 64 digits
      {a.substr(1) + ".png", {}},
      {a + "png", {}},
      {"x" + a + ".pngx", {a + ".png"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Refs found;
    collect_asset_references(c.bytes, found);
    EXPECT_EQ(found, c.refs) << c.bytes;
  }
}

constexpr std::uint64_t NOW = 2'000'000'000;
constexpr std::uint64_t DAY = 86'400;

struct Sweep : ::testing::Test {
  TempDir data;
  // Must be the directory that ASSET_DIR names, or the sweep would find nothing to delete.
  fs::path assets() const { return data.path() / "halvi-assets"; }
  void SetUp() override { fs::create_directories(assets()); }

  // An asset file (content does not matter to the sweep) aged `age` seconds.
  fs::path asset(const std::string& name, std::uint64_t age) {
    fs::path p = assets() / name;
    testing::write_file(p, "bytes");
    // Sets access and modification time alike; the sweep looks at the whole seconds of the
    // modification time.
    timespec t[2] = {{static_cast<time_t>(NOW - age), 0}, {static_cast<time_t>(NOW - age), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    return p;
  }
  void store(const std::string& file, const std::string& content) {
    fs::create_directories((data.path() / file).parent_path());
    testing::write_file(data.path() / file, content);
  }
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(assets())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(Sweep, DeletesOnlyUnreferencedAssetsAtLeastSevenDaysOld) {
  const std::uint64_t OLD = 30 * DAY;
  auto name = [](char c, const char* ext = "png") { return hex_of(c) + "." + ext; };
  // The second name follows "ff", which makes a run of 66 hex digits. The last 64 of them are the
  // name, so that asset is still protected.
  store("ostrapod.global.dat", R"({"a":"halvi-asset://localhost/)" + name('1') + R"(","run":"ff)" + name('2') + "\"}");
  store(".ostrapod.global.dat.pending", name('3', "gif"));
  store(".default.dat.last-good", name('4', "webp"));
  store("halvi.settings.dat", name('5', "jpg"));
  store("notes.txt", name('6'));             // another ending: not scanned
  store("backups/old.dat", name('7'));       // a subdirectory: not scanned
  store("upper.dat", hex_of('C') + ".png");  // does not protect the lowercase name

  std::set<std::string> kept;
  for (char c : {'1', '2', '5'}) kept.insert(asset(name(c, c == '5' ? "jpg" : "png"), OLD).filename());
  kept.insert(asset(name('3', "gif"), OLD).filename());
  kept.insert(asset(name('4', "webp"), OLD).filename());
  kept.insert(asset(name('8'), 7 * DAY - 3600).filename());             // 6 days 23 hours
  kept.insert(asset("." + hex_of('9') + ".0000.tmp", OLD).filename());  // temporary file
  kept.insert(asset("readme.txt", OLD).filename());
  kept.insert(asset(hex_of('d') + ".png.bak", OLD).filename());
  // With the one below, these are the four to go: 6 and 7 are mentioned only in places that are
  // not scanned, c only in upper case, and e is exactly at the limit, where age < min_age no
  // longer holds.
  for (char c : {'6', '7', 'c'}) asset(name(c), OLD);
  asset(name('e'), 7 * DAY);  // exactly seven days

  EXPECT_EQ(sweep_assets(data.path(), NOW, ASSET_MIN_AGE), 4u);
  EXPECT_EQ(left(), kept);
  // What is left is referenced, too young or not an asset, so a second sweep changes nothing.
  EXPECT_EQ(sweep_assets(data.path(), NOW, ASSET_MIN_AGE), 0u);
}

TEST_F(Sweep, NoAssetDirectoryDeletesNothing) {
  // fs::remove takes only an empty directory, which it still is here.
  fs::remove(assets());
  store("a.dat", "{}");
  EXPECT_EQ(sweep_assets(data.path(), NOW, ASSET_MIN_AGE), 0u);
}

TEST_F(Sweep, UnreadableStoreFailsBeforeDeletingAnything) {
  // A directory ending in .dat passes the name filter but cannot be read as a file. Unlike a file
  // without read permission, it fails for root as well.
  fs::create_directory(data.path() / "folder.dat");
  asset(hex_of('1') + ".png", 30 * DAY);
  auto r = sweep_assets(data.path(), NOW, ASSET_MIN_AGE);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to scan persisted asset references: ")) << r.error();
  EXPECT_EQ(left().size(), 1u);
}

// A sweep killed before each of its deletions in turn: it has deleted only
// what it may, and the next sweep finishes the job.
TEST_F(Sweep, CrashMidSweepDeletesOnlyWhatItMay) {
  store("a.dat", hex_of('1') + ".png");
  for (int crash_at = 1; crash_at <= 3; ++crash_at) {
    fs::remove_all(assets());
    fs::create_directories(assets());
    std::set<std::string> doomed, keep;
    // Each round starts with six files: 5, 6 and 7 may be deleted, while 1 is referenced, 2 is a
    // day old and 3 is a temporary file.
    for (char c : {'5', '6', '7'}) doomed.insert(asset(hex_of(c) + ".png", 30 * DAY).filename());
    keep.insert(asset(hex_of('1') + ".png", 30 * DAY).filename());
    keep.insert(asset(hex_of('2') + ".png", DAY).filename());
    keep.insert(asset("." + hex_of('3') + ".x.tmp", 30 * DAY).filename());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      (void)sweep_assets(data.path(), NOW, ASSET_MIN_AGE, [&](const fs::path&) {
        // The hook runs before the unlink. With crash_at = 2 one file is gone and the second still
        // exists when the child dies, so 6 - 1 = 5 files remain and the next sweep removes 3 - 1 =
        // 2.
        if (++seen == crash_at) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got through its sweep would exit normally, so this proves that the chosen
    // deletion was reached.
    ASSERT_TRUE(WIFSIGNALED(status)) << crash_at;
    std::set<std::string> after = left();
    for (auto& n : keep) EXPECT_TRUE(after.contains(n)) << crash_at << " " << n;
    EXPECT_EQ(after.size(), keep.size() + doomed.size() - (crash_at - 1)) << crash_at;

    EXPECT_EQ(sweep_assets(data.path(), NOW, ASSET_MIN_AGE), 3u - (crash_at - 1)) << crash_at;
    EXPECT_EQ(left(), keep) << crash_at;
  }
}

TEST(AssetSweeper, StartsAtMostOncePerDayAndRetriesAfterAFailure) {
  TempDir data;
  Runtime rt{1, 2};
  AssetSweeper sweeper;
  log::Capture logs;
  // Waits for the callback before answering, so that the checks on last() and the logs come after
  // the background work. The time limit turns a callback that never comes into a failed check
  // instead of a hang.
  auto run = [&](std::uint64_t now) {
    std::promise<void> done;
    bool started = sweeper.start(rt, data.path(), now, [&] { done.set_value(); });
    if (started) {
      EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(8)), std::future_status::ready);
    }
    return started;
  };
  EXPECT_TRUE(run(NOW));
  EXPECT_EQ(sweeper.last(), NOW);
  // One second short of the interval; at NOW + DAY the difference equals it, and that is due.
  EXPECT_FALSE(run(NOW + DAY - 1));
  EXPECT_FALSE(run(NOW - 10));  // a clock that went back is not due either
  EXPECT_TRUE(run(NOW + DAY));
  EXPECT_TRUE(logs.records().empty());  // nothing deleted, nothing logged

  // A failed sweep releases its claim: the next call starts again at once.
  fs::create_directory(data.path() / "folder.dat");
  // Three days on, the sweep is due again, and the directory named like a store makes it fail.
  EXPECT_TRUE(run(NOW + 3 * DAY));
  EXPECT_EQ(sweeper.last(), 0u);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "Failed to sweep persisted assets");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].first, "error");
  EXPECT_TRUE(records[0].fields[0].second.starts_with("Failed to scan persisted asset references: "));
  fs::remove(data.path() / "folder.dat");

  fs::create_directories(data.path() / "halvi-assets");
  fs::path old = data.path() / "halvi-assets" / (hex_of('a') + ".png");
  testing::write_file(old, "x");
  // 1000 seconds after the epoch is far more than seven days before the time of the next run.
  timespec t[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), t, 0), 0);
  // The same time as the failed run: it is due only because the claim went back to 0.
  EXPECT_TRUE(run(NOW + 3 * DAY));
  EXPECT_FALSE(fs::exists(old));
  records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Info);
  EXPECT_EQ(records[1].message, "Removed unreferenced persisted assets");
  EXPECT_EQ(records[1].fields, (log::Fields{{"assets", "1"}}));

  // The call is due and takes the claim, but the missing directory makes it give the claim back at
  // once and answer false, with no work posted.
  EXPECT_FALSE(sweeper.start(rt, fail("Failed to resolve app data directory: x"), NOW + 9 * DAY));
  EXPECT_EQ(sweeper.last(), 0u);
}

}  // namespace
}  // namespace halvi::persistence
