/*
 * Checks which names store_name() accepts, that the protocol steps refuse the others before
 * touching a file, and where store_paths() puts the side files. A name is joined to the data
 * directory, so a separator let through would reach files outside it.
 */
#include "persistence/store_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "persistence/store_protocol.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(StoreName, AcceptsOnlyBareDatNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // ".dat" alone passes, being exactly the four characters required. The explicit lengths keep the
  // NUL inside the string; built from the bare literal, "x.dat\0" would shrink to the valid
  // "x.dat".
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

TEST(StoreName, RefusedNamesTouchNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  write_file(dir / "a" / "b.dat", "{\"keep\":1}");
  write_file(dir / "x.json", "{\"keep\":2}");
  for (std::string name :
       std::vector<std::string>{"../x.dat", "a/b.dat", "/x.dat", "x.json", std::string("x\0.dat", 6)}) {
    for (auto op : {&stage_store_file, &commit_store_file, &recover_store_file}) {
      auto r = op(dir.path(), name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid store name");
    }
  }
  // Directory iteration has no fixed order, hence the sort. The exact list also catches side files
  // or directories a refused call might have created.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/b.dat", "x.json"}));
  EXPECT_EQ(read_file(dir / "a" / "b.dat"), "{\"keep\":1}");
}

// Nothing needs to exist under "/d": a path that is not a symbolic link comes back from
// resolve_links() unchanged.
TEST(StoreName, SidePathsAreHiddenBesideTheStore) {
  auto p = store_paths("/d", "ostrapod.global.dat");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->store, "/d/ostrapod.global.dat");
  EXPECT_EQ(p->pending, "/d/.ostrapod.global.dat.pending");
  EXPECT_EQ(p->last_good, "/d/.ostrapod.global.dat.last-good");
}

}  // namespace
}  // namespace halvi::persistence
