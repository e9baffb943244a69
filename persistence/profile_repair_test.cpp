/*
 * Lays out profiles in temporary directories, runs the repair on them and compares the resulting
 * files. The helper profile writes a standard layout, and tree lists what is there afterwards with
 * the backup's time stamp masked, so results can be compared as fixed lists. The tests cover
 * profiles that stay, profiles and packs that move, a manifest that cannot be parsed, and a repair
 * killed part way.
 */
#include <gtest/gtest.h>

#include <regex>

#include "persistence/startup_repairs.hpp"
#include "persistence/testing/crash.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Every file below `root`, relative, with "backup-<n>" shown as "backup-N".
std::vector<std::string> tree(const fs::path& root) {
  // Directories are left out, so an empty one does not show. The sort is needed because the
  // iterator gives no fixed order.
  std::vector<std::string> out;
  std::regex stamp("^backup-[0-9]+");
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(std::regex_replace(fs::relative(e.path(), root).string(), stamp, "backup-N"));
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the three items that repair moves out of a profile; the file inside node_modules shows
// that the directory moves with its content.
void profile(const fs::path& dir, const std::string& manifest) {
  fs::create_directories(dir / "node_modules" / "pkg");
  write_file(dir / "node_modules" / "pkg" / "index.js", "x");
  write_file(dir / "bun.lock", "lock");
  write_file(dir / "package.json", manifest);
}

TEST(ProfileRepair, CompatibleProfilesAreLeftAlone) {
  // None of these has a listed name as a key of an object "dependencies": another package, the
  // wrong section, an array, and a manifest that is no object.
  const std::string cases[] = {
      "{\"dependencies\":{\"some-plugin\":\"1\"}}",
      "{\"devDependencies\":{\"oh-my-openagent\":\"1\"}}",
      "{\"dependencies\":[\"oh-my-openagent\"]}",
      "[]",
  };
  for (const auto& manifest : cases) {
    TempDir base;
    profile(base / "halvi", manifest);
    log::Capture logs;
    sanitize_local_profile_in(base.path());
    EXPECT_EQ(tree(base.path()),
              (std::vector<std::string>{"halvi/bun.lock", "halvi/node_modules/pkg/index.js", "halvi/package.json"}))
        << manifest;
    EXPECT_TRUE(logs.records().empty());
  }
  TempDir empty;
  log::Capture logs;
  sanitize_local_profile_in(empty.path());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(tree(empty.path()).empty());
}

TEST(ProfileRepair, AnIncompatibleProfileMovesWithItsRelativePaths) {
  TempDir base;
  profile(base / "halvi", "{\"dependencies\":{\"oh-my-openagent\":\"1.0\"}}");
  log::Capture logs;
  sanitize_local_profile_in(base.path());
  EXPECT_EQ(tree(base.path()),
            (std::vector<std::string>{"backup-N/halvi/bun.lock", "backup-N/halvi/node_modules/pkg/index.js",
                                      "backup-N/halvi/package.json"}));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Sanitized incompatible local Halvi profile state");
  EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"path", base.path().string()}));
  // The number is the clock's seconds at the time of the run, so the test checks its form and not
  // its value.
  EXPECT_TRUE(std::regex_match(records[0].fields[1].second, std::regex(".*/backup-[0-9]+")));
  EXPECT_EQ(records[0].fields[2], (std::pair<std::string, std::string>{"cleaned", "plugin"}));
}

TEST(ProfileRepair, PluginPacksAndTheLegacyProfileDirectory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> lay_out;
    std::vector<std::string> after;
  };
  // In the first case the old pack is renamed and then moved in the same run. In the second the
  // parked name is taken, so the old pack stays. In the last, node_modules is enough to select
  // "halvi", the parked pack triggers the move, and the manifest under "ostrapod" is not
  // consulted; that pack is empty and so does not show in the list.
  const Case cases[] = {
      {"legacy pack only",
       [](const fs::path& b) {
         // The comma operator creates the directory first, then yields the path that write_file
         // gets.
         write_file((fs::create_directories(b / "oh-my-ostrapod"), b / "oh-my-ostrapod" / "p"), "");
       },
       {"backup-N/legacy-open-pack/p"}},
      {"legacy and parked pack",
       [](const fs::path& b) {
         fs::create_directories(b / "oh-my-ostrapod");
         write_file(b / "oh-my-ostrapod" / "old", "");
         fs::create_directories(b / "legacy-open-pack");
         write_file(b / "legacy-open-pack" / "parked", "");
       },
       {"backup-N/legacy-open-pack/parked", "oh-my-ostrapod/old"}},
      {"legacy profile directory",
       [](const fs::path& b) { profile(b / "ostrapod", "{\"dependencies\":{\"ostrapod-agents\":\"1\"}}"); },
       {"backup-N/ostrapod/bun.lock", "backup-N/ostrapod/node_modules/pkg/index.js", "backup-N/ostrapod/package.json"}},
      {"installed packages only, with a parked pack",
       [](const fs::path& b) {
         fs::create_directories(b / "halvi" / "node_modules");
         write_file(b / "halvi" / "node_modules" / "m", "");
         profile(b / "ostrapod", "{\"dependencies\":{\"ostrapod-agents\":\"1\"}}");
         fs::create_directories(b / "legacy-open-pack");
       },
       {"backup-N/halvi/node_modules/m", "ostrapod/bun.lock", "ostrapod/node_modules/pkg/index.js",
        "ostrapod/package.json"}},
  };
  for (const auto& c : cases) {
    TempDir base;
    c.lay_out(base.path());
    sanitize_local_profile_in(base.path());
    EXPECT_EQ(tree(base.path()), c.after) << c.name;
  }
}

TEST(ProfileRepair, AnUnreadableManifestStopsBeforeAnyMove) {
  TempDir base;
  profile(base / "halvi", "{\"dependencies\": oops}");
  // With a readable manifest this pack alone would set off the moves, so finding it in place shows
  // that the error came first.
  fs::create_directories(base / "legacy-open-pack");
  log::Capture logs;
  sanitize_local_profile_in(base.path());
  EXPECT_TRUE(fs::exists(base / "legacy-open-pack"));
  EXPECT_TRUE(fs::exists(base / "halvi" / "bun.lock"));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("Failed to parse " + (base / "halvi" / "package.json").string() + ": "))
      << records[0].message;
}

TEST(ProfileRepair, AnInterruptedRepairIsCompletedAtTheNextStart) {
  long points = 0;
  for (long k = 1;; ++k) {
    TempDir base;
    profile(base / "halvi", "{\"dependencies\":{\"ostrapod-scheduler\":\"2\"}}");
    bool killed = testing::run_killed_at(k, [&] {
      sanitize_local_profile_in(base.path());
      return true;
    });
    if (killed) ++points;
    // Stands for the next start; after a round that was not killed it finds nothing to do.
    sanitize_local_profile_in(base.path());
    // Nothing of the plugin state is left in the profile, nothing is lost.
    std::vector<std::string> names;
    // File names alone are compared, because the two runs may fall in different seconds and spread
    // the files over two backup directories.
    for (auto& f : tree(base.path())) names.push_back(fs::path(f).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bun.lock", "index.js", "package.json"})) << "killed at " << k;
    EXPECT_FALSE(fs::exists(base / "halvi" / "package.json")) << "killed at " << k;
    EXPECT_FALSE(fs::exists(base / "halvi" / "node_modules")) << "killed at " << k;
    if (!killed) break;
  }
  std::cout << "crash points tried: profile repair " << points << "\n";
  // Shows that kills took effect; with none, the loop would end in its first round with zero
  // points.
  EXPECT_GE(points, 3);
}

}  // namespace
}  // namespace halvi::persistence
