/*
 * Checks the store name rule, the side paths, the JSON validity test, the free-space check and the
 * texts of a failed save. Tests that need files work in a TempDir of their own, while the name and
 * message rules are tested as tables of input and expected answer. Error texts are compared by
 * their wording, so rewording a message means changing its test too. Free space moves while the
 * tests run, so figures read through available() are compared with a margin of 16 MiB.
 */
#include "persistence/common.hpp"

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

// The suffix is matched by case, and a bare ".dat" passes. The two NUL rows give their length,
// since a plain literal would end at the NUL: the 7 bytes of "x\0y.dat" do end in ".dat", so the
// suffix rule alone would let them through.
TEST(StoreName, AcceptsOnlyBareDatNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"default.dat", true},
      {"ostrapod.global.dat", true},
      {".dat", true},
      {"ostrapod.workspace.-home-user-p.u64d1j.dat", true},
      {"../x.dat", false},
      {"a/b.dat", false},
      {"/x.dat", false},
      {"x.dat/", false},
      {"x.json", false},
      {"x.DAT", false},
      {"dat", false},
      {"..", false},
      {"", false},
      {std::string("x\0y.dat", 7), false},
      {std::string("x.dat\0", 6), false},
  };
  for (const auto& c : cases) {
    auto r = store_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << "name: " << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Invalid store name");
    }
  }
}

// The names are chosen so that an operation that went on regardless would find real files:
// "a/b.dat" and "x.json" both exist in the directory.
TEST(StoreName, RefusedNamesTouchNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  write_file(dir / "a" / "b.dat", "{\"keep\":1}");
  write_file(dir / "x.json", "{\"keep\":2}");
  for (std::string name :
       std::vector<std::string>{"../x.dat", "a/b.dat", "/x.dat", "x.json", std::string("x\0.dat", 6)}) {
    // Stage, commit and recover share one signature, so each refused name runs through all three
    // by pointer. Each must refuse by itself, whether or not another was called before it.
    for (auto op : {&stage_store_file, &commit_store_file, &recover_store_file}) {
      auto r = op(dir.path(), name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid store name");
    }
  }
  std::vector<std::string> left;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/b.dat", "x.json"}));
  EXPECT_EQ(read_file(dir / "a" / "b.dat"), "{\"keep\":1}");
}

// Both side files lie in the store's own directory, which lets a rename swap them with the store
// without crossing to another file system.
TEST(StoreName, SidePathsAreHiddenBesideTheStore) {
  auto p = store_paths("/d", "ostrapod.global.dat");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->store, "/d/ostrapod.global.dat");
  EXPECT_EQ(p->pending, "/d/.ostrapod.global.dat.pending");
  EXPECT_EQ(p->last_good, "/d/.ostrapod.global.dat.last-good");
}

TEST(JsonValidity, OneValueWithOnlyWhitespaceAround) {
  struct Case {
    std::string text;
    std::string error_prefix;  // empty = valid
  };
  // The prefix tells the two faults apart: the first value itself is broken or absent, or a whole
  // value was read and something other than whitespace follows it.
  const std::string not_json = "Persisted store is not valid JSON: ";
  const std::string trailing = "Persisted store contains trailing data: ";
  // "{}{}" holds a complete first value and so counts as trailing data, while "{\"a\" 1}" breaks
  // inside the first one. A leading byte order mark is refused, and so are 300 nested arrays,
  // although their brackets balance: the check limits the depth.
  const Case cases[] = {
      {"5", ""},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
      {" \n\t{\"a\":[1,2,{\"b\":null}]}\r\n ", ""},
      {"\"text\"", ""},
      {"{}{}", trailing},
      {"{} x", trailing},
      {"5 5", trailing},
      {"", not_json},
      {"   ", not_json},
      {"{\"a\":", not_json},
      {"{\"a\" 1}", not_json},
      {"\xEF\xBB\xBF{}", not_json},
      {std::string(300, '[') + std::string(300, ']'), not_json},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "s.dat", c.text);
    auto r = check_store_json(dir / "s.dat");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << "text: " << c.text << " error: " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << "text: " << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
  }
}

// The first text breaks inside the value and the second after it, so both kinds of error message
// are searched for pieces of the file's content.
TEST(JsonValidity, FaultsNameAPositionNeverTheContent) {
  TempDir dir;
  write_file(dir / "s.dat", "{\"password\": hunter2-secret}");
  auto r = check_store_json(dir / "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("byte"), std::string::npos) << r.error();
  write_file(dir / "s.dat", "{} secret-token");
  r = check_store_json(dir / "s.dat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
}

TEST(JsonValidity, MissingFileIsAnOpenFailure) {
  TempDir dir;
  auto r = check_store_json(dir / "absent.dat");
  ASSERT_FALSE(r);
  // The text is spelled out instead of taken from STORE_OPEN_FAILED, so a change to that constant
  // shows up here.
  EXPECT_TRUE(r.error().starts_with("Failed to open persisted store: ")) << r.error();
}

// f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
// bytes give 4096000. The cast comes before the multiplication so that the product is formed in 64
// bits.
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
  // The request is 2^64 - 11 bytes. Adding the reserve of 536870912 in 64 bits would wrap round to
  // 536870901, which a nearly full disk could still satisfy, so the check has to refuse without
  // relying on that sum.
  auto huge = check_free_space(dir.path(), std::numeric_limits<std::uint64_t>::max() - 10);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("Insufficient storage for safe persistence: need 18446744073709551605 bytes"));
  // Needing 0 bytes still asks for the reserve, so a refusal is accepted on a test machine with
  // less than that free.
  EXPECT_TRUE(check_free_space(dir.path(), 0) || available(dir.path()) < SPACE_RESERVE);
  auto missing = check_free_space(dir / "no-such-dir", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to inspect available storage: "));
}

// save_failure_text() works from the facts it is handed, so rows can describe disks the test
// machine does not have. The limit is exclusive: one byte under the reserve names the full disk,
// exactly the reserve keeps the step's message.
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
  // Each bound adds the margin to one side, because subtracting it from an unsigned figure smaller
  // than 16 MiB would wrap to a huge number.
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
  // Extending a file with truncate() sets its length and leaves a hole, so the free space stays
  // about the same.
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
  // Staging read the free space between the two readings, so its figure must lie between the
  // smaller and the larger one, give or take 16 MiB. With 100 GiB before and 99 GiB after, 99.5
  // GiB passes.
  EXPECT_LE(std::min(before, after), have + (1 << 24));
  EXPECT_GE(std::max(before, after), have - (1 << 24));
  EXPECT_EQ(std::filesystem::file_size(store), before);
  // The refusal must leave neither a changed store nor a partial pending file, which a later
  // recovery could take for a staged one.
  EXPECT_FALSE(std::filesystem::exists(dir / ".big.dat.pending"));
}

}  // namespace
}  // namespace halvi::persistence
