// Finding the program's resources: installed under a prefix (or a staging
// directory), or run from the build tree.
#include "platform/program_files.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {

namespace fs = std::filesystem;

// Runs the lookup over the four combinations of present and absent directories, including the
// fallback when neither exists.
TEST(ResourceDir, InstalledLayoutThenBuildTreeLink) {
  testing::TempDir t;
  const fs::path program = t.path() / "stage/usr/lib/halvi";
  // Normalized the same way as in the lookup, because path equality compares the text and not the
  // place on disk.
  const fs::path installed = (program / installed_resources_relative()).lexically_normal();
  const fs::path beside = program / "resources";
  ASSERT_TRUE(installed.is_absolute());
  // Keeps the two candidates apart; if they coincided, the cases could not show which one was
  // chosen.
  ASSERT_FALSE(installed.string().starts_with(program.string())) << "resources outside the program directory";
  struct Case {
    const char* name;
    bool has_installed, has_beside;
    fs::path want;
  } cases[] = {
      {"nothing there: the installed place, for the error to name", false, false, installed},
      {"build tree", false, true, beside},
      {"installed", true, false, installed},
      {"both: the installed layout wins", true, true, installed},
  };
  for (auto& c : cases) {
    // Clears what the previous case created, so its directories can't decide this one.
    fs::remove_all(t.path() / "stage");
    fs::create_directories(program);
    if (c.has_installed) fs::create_directories(installed);
    if (c.has_beside) fs::create_directories(beside);
    EXPECT_EQ(resource_dir_of(program), c.want) << c.name;
  }
}

}  // namespace
}  // namespace halvi
