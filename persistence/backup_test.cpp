/*
 * These tests drive backup_store_file and rewrite_store_backup against real files in a fresh
 * temporary directory. Each one plants a store, a backup or a checksum file, makes the call, then
 * compares bytes, checksum and the listing of the backup folder. The state left by one call is the
 * input of the next, so the order of the writes within a test matters. A second call that still
 * shows the first content proves the backup was kept, and one that shows the new content proves it
 * was copied again.
 */
#include "persistence/backup.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/sha256.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/json.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Backup : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir / "g.dat"; }
  // The backup's names are spelled out here rather than taken from the code under test, so a
  // change of the names on disk fails these tests.
  std::filesystem::path bak() const { return dir / "store-backups" / "g.dat.pre-assets.bak"; }
  std::filesystem::path sum() const { return dir / "store-backups" / "g.dat.pre-assets.bak.sha256"; }
  Result<void> run() { return backup_store_file(dir.path(), "g.dat"); }
  // Lists everything in the backup folder, so a staged file left behind shows up as an extra name.
  // The iterator throws when the folder does not exist, so a test may call this only once the
  // folder has been created.
  std::vector<std::string> backup_dir_entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir / "store-backups"))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the result be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

TEST_F(Backup, FirstCallCopiesAndChecksums) {
  write_file(store(), "{\"image\":\"data:image/png;base64,AAAA\"}");
  ::chmod(store().c_str(), 0640);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(bak()), read_file(store()));
  auto checksum = read_file(sum());
  ASSERT_TRUE(checksum);
  // regex_match must cover the whole text, so a trailing newline, an uppercase digit or a 65th
  // character would fail here.
  EXPECT_TRUE(std::regex_match(*checksum, std::regex("[0-9a-f]{64}"))) << *checksum;
  EXPECT_EQ(*checksum, sha256_file(bak()));
  // The backup is private whatever the store it copies allowed.
  EXPECT_EQ(std::filesystem::status(bak()).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(backup_dir_entries(), (std::vector<std::string>{"g.dat.pre-assets.bak", "g.dat.pre-assets.bak.sha256"}));
}

TEST_F(Backup, AnIntactBackupIsNeverReplaced) {
  write_file(store(), "{\"v\":1}");
  ASSERT_TRUE(run());
  // The newer store is also longer than the backup, which shows that an intact checksum decides
  // and the length does not.
  write_file(store(), "{\"v\":2,\"more\":true}");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(bak()), "{\"v\":1}");
  // Whitespace around the checksum still counts as intact.
  write_file(sum(), "  " + *read_file(sum()) + "\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(bak()), "{\"v\":1}");
}

TEST_F(Backup, ABrokenChecksumIsReplacedByAFreshCopy) {
  write_file(store(), "{\"v\":1}");
  ASSERT_TRUE(run());
  write_file(store(), "{\"v\":2}");
  // Each case damages either the checksum or the backup, so that the two no longer match.
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"uppercase",
       [&] {
         auto s = *read_file(sum());
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(sum(), s);
       }},
      {"other digest", [&] { write_file(sum(), std::string(64, '0')); }},
      {"not hex", [&] { write_file(sum(), "not a checksum"); }},
      {"backup changed", [&] { write_file(bak(), "{\"v\":9}"); }},
  };
  for (const auto& c : cases) {
    // Every round starts again from an intact backup of version 1 while the store stays at version
    // 2. Without this reset the fresh copy made by the previous case would already read as version
    // 2, and the check below would prove nothing.
    write_file(bak(), "{\"v\":1}");
    write_file(sum(), *sha256_file(bak()));
    c.damage();
    ASSERT_TRUE(run()) << c.name;
    EXPECT_EQ(read_file(bak()), "{\"v\":2}") << c.name;
    EXPECT_EQ(read_file(sum()), sha256_file(bak())) << c.name;
  }
}

// Without a checksum only the length can speak for the backup. Both texts are 7 bytes, so the old
// backup is kept and gets a new checksum; "{}" with 2 bytes and the empty file are shorter than
// the store and are replaced.
TEST_F(Backup, AMissingChecksumAdoptsALongEnoughBackup) {
  write_file(store(), "{\"v\":1}");
  ASSERT_TRUE(run());
  std::filesystem::remove(sum());
  write_file(store(), "{\"v\":2}");  // same length
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(bak()), "{\"v\":1}");
  EXPECT_EQ(read_file(sum()), sha256_file(bak()));
  // Shorter or empty backups are copied afresh.
  for (std::string old : {"{}", ""}) {
    write_file(bak(), old);
    std::filesystem::remove(sum());
    ASSERT_TRUE(run());
    EXPECT_EQ(read_file(bak()), "{\"v\":2}");
  }
}

// A store that does not exist yet is a success with nothing to do, and not even the folder is
// made. The first bad name fails on its extension, the other two on the slash.
TEST_F(Backup, MissingStoreCreatesNothingAndNamesAreChecked) {
  ASSERT_TRUE(run());
  EXPECT_FALSE(std::filesystem::exists(dir / "store-backups"));
  for (std::string name : {"g.json", "../g.dat", "a/g.dat"}) {
    auto r = backup_store_file(dir.path(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid store name");
  }
}

TEST_F(Backup, TooLittleSpaceRefusesACopyButNotAnIntactBackup) {
  write_file(store(), "{}");
  struct statvfs st {};
  statvfs(dir.path().c_str(), &st);
  std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // Extending the file by truncate makes it sparse: its length equals all the free space, yet it
  // takes up almost none. The length alone fits exactly, so it is the reserve on top that makes
  // the call refuse.
  ASSERT_EQ(::truncate(store().c_str(), static_cast<off_t>(free_bytes)), 0);
  auto r = run();
  ASSERT_FALSE(r);
  // The comparison stops before the free space the message also reports, since that figure can
  // change between the two measurements.
  EXPECT_TRUE(r.error().starts_with("Insufficient storage for safe persistence: need " + std::to_string(free_bytes) +
                                    " bytes plus 536870912 bytes reserve"))
      << r.error();
  // The listing does not throw, so the folder was already made when the copy was refused; what
  // counts is that no partial file stays in it.
  EXPECT_EQ(backup_dir_entries(), std::vector<std::string>{});
  // An intact backup answers without asking for space.
  write_file(bak(), "{}");
  // The store is still as long as the free space here, so a copy would be refused again; success
  // means the checksum was enough.
  write_file(sum(), *sha256_file(bak()));
  EXPECT_TRUE(run());
}

TEST_F(Backup, ConcurrentCallsLeaveOneIntactBackup) {
  // The store is 1048578 bytes, which gives the six calls time to overlap.
  write_file(store(), std::string(1 << 20, ' ') + "{}");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // The threads only count failures; the assertions wait until all of them are joined.
      if (!run()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(bak()), read_file(store()));
  EXPECT_EQ(read_file(sum()), sha256_file(bak()));
  EXPECT_EQ(backup_dir_entries().size(), 2u);
}

// A secret that left the store leaves its backup too; the images stay.
TEST_F(Backup, RewritingOneKeyKeepsTheRestAndAFreshChecksum) {
  const std::string image = "data:image/png;base64," + std::string(65536, 'A');
  // The value of "server" is itself JSON text held in a string, so the rewrite swaps one string
  // for another and never edits the inner list.
  const std::string held = R"({"list":[{"http":{"url":"http://a.test","password":"hunter2"}}]})";
  const std::string clean = R"({"list":[{"http":{"url":"http://a.test"}}]})";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;  // the key's value afterwards
  };
  for (const Case& c : {Case{"replaced", clean, clean}, Case{"removed", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a first backup of its own; the one left by the previous case is intact and
    // would be kept.
    std::filesystem::remove_all(dir / "store-backups");
    write_file(store(), Json{{"image", image}, {"server", held}}.dump());
    ::chmod(store().c_str(), 0600);
    ASSERT_TRUE(run());
    // From here on the image exists only in the backup, so losing it there would lose it for good.
    write_file(store(), Json{{"server", clean}}.dump());
    ASSERT_TRUE(rewrite_store_backup(dir.path(), "g.dat", "server", c.value));
    auto text = read_file(bak());
    ASSERT_TRUE(text);
    // The raw text is searched, not the parsed key, so the secret may not survive anywhere in the
    // file.
    EXPECT_EQ(text->find("hunter2"), std::string::npos);
    Json data = Json::parse(*text);
    EXPECT_EQ(data["image"], image);
    // The contains test comes first because indexing a missing key would insert null, and reading
    // that as a string throws.
    EXPECT_EQ(data.contains("server") ? std::optional<std::string>(data["server"].get<std::string>()) : std::nullopt,
              c.expected);
    EXPECT_EQ(read_file(sum()), sha256_file(bak()));
    EXPECT_EQ(std::filesystem::status(bak()).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_EQ(backup_dir_entries(), (std::vector<std::string>{"g.dat.pre-assets.bak", "g.dat.pre-assets.bak.sha256"}));
    // Intact: a later backup keeps it rather than copying the image-less store.
    ASSERT_TRUE(run());
    EXPECT_EQ(read_file(bak()), text);
  }
}

TEST_F(Backup, RewritingLeavesWhatItNeedNotOrCannotChange) {
  // No backup: nothing is created.
  ASSERT_TRUE(rewrite_store_backup(dir.path(), "g.dat", "server", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "store-backups"));
  EXPECT_FALSE(rewrite_store_backup(dir.path(), "../g.dat", "server", std::nullopt));
  // A backup without the key keeps its bytes and checksum.
  write_file(store(), R"({"image":"x"})");
  ASSERT_TRUE(run());
  auto checksum = read_file(sum());
  ASSERT_TRUE(rewrite_store_backup(dir.path(), "g.dat", "server", std::nullopt));
  EXPECT_EQ(read_file(bak()), R"({"image":"x"})");
  // The checksum is compared with the one saved before the call, not recomputed, so it shows that
  // this file was left alone too.
  EXPECT_EQ(read_file(sum()), checksum);
  // A backup that is not a JSON object is refused, untouched, and the error
  // quotes none of its content.
  write_file(bak(), R"({"server":"hunter2")");
  // The planted text lacks its closing brace but gets a matching checksum, so the refusal comes
  // from the content and not from a broken checksum.
  write_file(sum(), *sha256_file(bak()));
  auto r = rewrite_store_backup(dir.path(), "g.dat", "server", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Store backup is not a JSON object");
  EXPECT_EQ(read_file(bak()), R"({"server":"hunter2")");
  EXPECT_EQ(backup_dir_entries(), (std::vector<std::string>{"g.dat.pre-assets.bak", "g.dat.pre-assets.bak.sha256"}));
}

}  // namespace
}  // namespace halvi::persistence
