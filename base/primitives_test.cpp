/*
 * Exercises small building blocks: SHA-256 of memory and files, atomic file replacement, random
 * ids, hex digits and loopback detection. The file tests each work in a temporary directory of
 * their own, and some count its entries, because a forgotten temporary file would show up there.
 * Failures come from real file system conditions, such as a missing parent directory, and are
 * checked by the failed step or the start of the message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/file_write.hpp"
#include "base/hex.hpp"
#include "base/loopback.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using testing::file_text;
using testing::write_file;

TEST(Sha256, LowercaseHexInMemoryAndAcrossFileBlocks) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(sha256_file(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one 1 MiB block: the file digest equals the in-memory one.
  std::string big(3 * (1 << 20) + 17, 'x');
  // Varies the content along the file, so that a block read twice, left out or swapped changes the
  // digest. The 17 extra bytes leave a short last block.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  write_file(dir.path() / "big", big);
  EXPECT_EQ(sha256_file(dir.path() / "big"), sha256_hex(big));
  auto missing = sha256_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open file for verification: "));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir.path() / "cfg.json";
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new content", fs::perms(0600)));
  EXPECT_EQ(file_text(target), "new content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The one entry is the target itself.
  EXPECT_EQ(entries, 1u);
  // With the parent directory missing, the first step already fails, before there is anything to
  // rename.
  auto r = write_file_atomic(dir.path() / "missing-dir" / "x", "y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create temporary file: "));
}

TEST(WriteFileAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir.path() / "elsewhere", "kept");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  ASSERT_TRUE(write_file_atomic(dir.path() / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(file_text(dir.path() / "link"), "new");
  EXPECT_EQ(file_text(dir.path() / "elsewhere"), "kept");
}

// Callers word their own errors from the failed step; nothing is left behind.
TEST(ReplaceFileAtomic, NamesTheFailedStepAndLeavesNoTemp) {
  TempDir dir;
  auto created = replace_file_atomic(dir.path() / "missing-dir" / "x", "y");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, ReplaceStep::Create);
  EXPECT_EQ(created.error().cause, "No such file or directory");

  // A directory that is not empty cannot be renamed over.
  fs::create_directories(dir.path() / "full" / "inside");
  auto renamed = replace_file_atomic(dir.path() / "full", "y");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, ReplaceStep::Rename);
  // The same failure through the other function, which reports it as a finished message instead of
  // a step and a cause.
  auto moved = write_file_atomic(dir.path() / "full", "y");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Failed to move temporary file into place: ")) << moved.error();
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only "full" remains: both failed renames have removed their temporary files.
  EXPECT_EQ(entries, 1u);
}

TEST(RandomIds, Version4UuidsAndHexOfTheAskedLength) {
  // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, because its
  // top two bits are fixed to 10.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = random_uuid(), b = random_uuid();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
  // The argument counts bytes, so 8 gives 16 digits.
  auto h = random_hex(8);
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::regex_match(*h, std::regex("[0-9a-f]{16}"))) << *h;
}

TEST(Hex, LowercaseOutBothCasesIn) {
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(hex_lower(std::string("\x00\x7f\xff\xA5", 4)), "007fffa5");
  const char digits[] = "09afAF";
  const int values[] = {0, 9, 10, 15, 10, 15};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(hex_value(digits[i]), values[i]) << digits[i];
  // '/' and ':' lie directly around the digits, '@' just before 'A' and '`' just before 'a', so a
  // range that is one too wide is caught.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Loopback, NamesAndAddressesOfThisMachineOnly) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {".localhost", false},
      {"localhost.evil", false},
      {"evillocalhost", false},
      {"127.0.0.1.evil", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"::2", false},
      {"10.0.0.1", false},
      {"", false},
      {"[]", false},
      {"127.0.0.1:80", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace halvi
