/*
 * Checks the first-frame colour in two halves: the choice made from a given look and system
 * scheme, and the reading of that look from storage files. The first half builds StoredLook values
 * by hand. The second writes small SQLite databases with write_storage, in the table and encoding
 * that read_stored_look expects, and reads them back. Files that hold nothing usable must give an
 * empty look, not an error.
 */
#include "host/first_frame.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {

// Repeated here because the constants in first_frame.cpp are local to that file; a new default has
// to be entered in both places.
constexpr const char* LIGHT = "#eef1f5";
constexpr const char* DARK = "#2b2d30";

TEST(FirstFrameColour, FollowsTheStoredSchemeOrTheSystemWhenItFollowsTheSystem) {
  struct Case {
    std::optional<std::string> stored;
    SystemScheme system;
    const char* colour;
  };
  using S = SystemScheme;
  const Case cases[] = {
      {"dark", S::Dark, DARK},
      {"dark", S::Light, DARK},
      {"dark", S::Unknown, DARK},
      {"light", S::Dark, LIGHT},
      {"light", S::Light, LIGHT},
      {"light", S::Unknown, LIGHT},
      {"system", S::Dark, DARK},
      {"system", S::Light, LIGHT},
      {"system", S::Unknown, LIGHT},
      // Nothing stored, or a value the page would not take: the page's default, dark.
      {std::nullopt, S::Light, DARK},
      {"Dark", S::Light, DARK},
      {"", S::Unknown, DARK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " / " + std::to_string(static_cast<int>(c.system)));
    EXPECT_EQ(first_frame_colour({c.stored, std::nullopt, std::nullopt}, c.system), c.colour);
  }
}

TEST(FirstFrameColour, TakesAChosenThemesBackgroundForTheModeShown) {
  // The dark sheet has its background second and without a space after the colon, so neither
  // position nor spacing may matter.
  StoredLook look{"system", "--background-base: #f8f7f7; --text-base: #4b4646;",
                  "--text-base: #fff; --background-base:#131010;"};
  EXPECT_EQ(first_frame_colour(look, SystemScheme::Light), "#f8f7f7");
  EXPECT_EQ(first_frame_colour(look, SystemScheme::Dark), "#131010");
  // A sheet without a plain colour for the background keeps the default's.
  for (const char* sheet : {"--text-base: #fff;", "--background-base: red;", "--background-base: #12;",
                            "--background-base: #123456\"; } body { x: y", ""}) {
    SCOPED_TRACE(sheet);
    // "#12" has the wrong length, and the value cut at ';' from the fourth sheet still ends in a
    // quote, so neither is taken as a colour.
    EXPECT_EQ(first_frame_colour({"dark", std::nullopt, sheet}, SystemScheme::Dark), DARK);
  }
}

// A local storage file as WebKit writes it: UTF-16 values.
void write_storage(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& items) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)",
               nullptr, nullptr, nullptr);
  for (const auto& [key, value] : items) {
    // Widening char by char gives correct UTF-16 for ASCII only, which is what these tests store.
    std::u16string wide(value.begin(), value.end());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?, ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, wide.data(), static_cast<int>(wide.size() * 2), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

TEST(StoredLook, ReadsThePagesValuesFromWebKitsLocalStorage) {
  testing::TempDir dir;
  auto file = local_storage_file(dir.path(), "halvi-app://localhost");
  EXPECT_EQ(file, dir.path() / "localstorage" / "halvi-app_localhost_0.localstorage");
  std::filesystem::create_directories(file.parent_path());
  write_storage(file, {{"ostrapod-color-scheme", "light"},
                       {"ostrapod-theme-id", "qz-2"},
                       {"ostrapod-theme-css-dark", "--background-base: #131010;"}});
  // The theme id row is not among the keys asked for and must not land in a field; no light sheet
  // was stored, so that one stays absent.
  StoredLook look = read_stored_look(file);
  EXPECT_EQ(look.scheme, "light");
  EXPECT_EQ(look.css_light, std::nullopt);
  EXPECT_EQ(look.css_dark, "--background-base: #131010;");
}

TEST(StoredLook, AFileThatCannotBeReadIsNothingStored) {
  testing::TempDir dir;
  auto garbage = dir.path() / "garbage.localstorage";
  std::ofstream(garbage) << "not a database";
  auto other = dir.path() / "other.localstorage";
  // Made as a valid database and then stripped of its table, so that the open succeeds and the
  // query is what fails.
  write_storage(other, {});
  sqlite3* db = nullptr;
  sqlite3_open(other.c_str(), &db);
  sqlite3_exec(db, "DROP TABLE ItemTable", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (const auto& file : {dir.path() / "missing", dir.path(), garbage, other}) {
    SCOPED_TRACE(file.string());
    StoredLook look = read_stored_look(file);
    EXPECT_FALSE(look.scheme || look.css_light || look.css_dark);
  }
}

}  // namespace
}  // namespace halvi
