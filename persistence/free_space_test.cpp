#include "persistence/free_space.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>

#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::uint64_t available(const std::filesystem::path& dir) {
  struct statvfs st {};
  statvfs(dir.c_str(), &st);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

TEST(Space, NulBytesAndOverflowAreRefused) {
  TempDir dir;
  auto nul = check_free_space(std::string("/tmp/a\0b", 8), 1);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Storage path contains an invalid null byte");
  auto huge = check_free_space(dir.path(), std::numeric_limits<std::uint64_t>::max() - 10);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("Insufficient storage for safe persistence: need 18446744073709551605 bytes"));
  EXPECT_TRUE(check_free_space(dir.path(), 0) || available(dir.path()) < SPACE_RESERVE);
  auto missing = check_free_space(dir / "no-such-dir", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to inspect available storage: "));
}

TEST(SaveFailure, ALastingCauseIsNamedPlainlyAndAnyOtherKeepsTheStep) {
  constexpr std::uint64_t PLENTY = std::uint64_t{64} << 30;
  const std::string step = "Failed to stage persisted store recovery: Input/output error";
  struct Row {
    const char* name;
    StorageFacts facts;
    std::string text;
  };
  const Row rows[] = {
      {"under the reserve",
       {false, false, SPACE_RESERVE - 1},
       "Failed to save the store: the disk has less than 512 MiB free"},
      {"read-only file system",
       {true, false, PLENTY},
       "Failed to save the store: the data folder is on a read-only file system"},
      {"no write permission",
       {false, true, PLENTY},
       "Failed to save the store: the data folder does not allow this user to write in it"},
      // A read-only disk also answers no permission and may be full: the mount is the cause.
      {"read-only, denied and full",
       {true, true, 0},
       "Failed to save the store: the data folder is on a read-only file system"},
      {"exactly the reserve free", {false, false, SPACE_RESERVE}, step},
      {"nothing lasting", {false, false, PLENTY}, step},
  };
  for (const auto& row : rows) EXPECT_EQ(save_failure_text(row.facts, step), row.text) << row.name;
}

TEST(SaveFailure, FactsOfAWritableDirectory) {
  TempDir dir;
  auto facts = storage_facts(dir.path());
  EXPECT_FALSE(facts.read_only);
  EXPECT_FALSE(facts.denied);
  // Other writers share the disk: the figure is the free space within 16 MiB.
  auto now = available(dir.path());
  EXPECT_LE(facts.available, now + (1 << 24));
  EXPECT_GE(facts.available + (1 << 24), now);
}

TEST(Space, SparseStoreLargerThanTheDiskIsNotStaged) {
  TempDir dir;
  // A sparse file as long as all free space: it costs no blocks, but staging
  // it must still ask for its length plus the reserve.
  std::uint64_t before = available(dir.path());
  auto store = dir / "big.dat";
  write_file(store, "");
  ASSERT_EQ(::truncate(store.c_str(), static_cast<off_t>(before)), 0);
  auto r = stage_store_file(dir.path(), "big.dat");
  std::uint64_t after = available(dir.path());
  ASSERT_FALSE(r);
  std::smatch m;
  std::regex form(
      "Insufficient storage for safe persistence: need (\\d+) bytes plus (\\d+) bytes reserve, have (\\d+) bytes");
  ASSERT_TRUE(std::regex_match(r.error(), m, form)) << r.error();
  EXPECT_EQ(std::stoull(m[1]), before);
  EXPECT_EQ(m[2], "536870912");
  auto have = std::stoull(m[3]);
  EXPECT_LE(std::min(before, after), have + (1 << 24));
  EXPECT_GE(std::max(before, after), have - (1 << 24));
  EXPECT_EQ(std::filesystem::file_size(store), before);
  EXPECT_FALSE(std::filesystem::exists(dir / ".big.dat.pending"));
}

}  // namespace
}  // namespace halvi::persistence
