/*
 * Runs the configuration seeding on temporary directories and checks both what is left on disk and
 * what was logged. Each test lays out a starting state, calls seed(), then compares file contents,
 * often byte for byte, and the log messages. Several tests seed twice, because a later start must
 * find nothing more to do. Where only one run's log matters, a test opens a further log::Capture
 * just before that run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persistence/default_config.hpp"
#include "persistence/startup_repairs.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each starts with an empty base directory and
// an empty log. The paths are worked out on call and nothing is created in advance: a test that
// needs the directory makes it itself.
struct ConfigSeed : ::testing::Test {
  TempDir base;
  fs::path dir() const { return base / "halvi"; }
  fs::path file() const { return dir() / "halvi.jsonc"; }
  log::Capture logs;
  // Goes through the public entry point, so an exception inside the seeding would show up as a
  // logged warning and not as a crashed test.
  void seed() { ensure_default_halvi_config_in(base.path()); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : logs.records()) out.push_back(r.message);
    return out;
  }
};

TEST(DefaultConfig, IsTheDocumentedStrictJson) {
  const std::string& text = default_halvi_config();
  // The count pins the layout of the text, since this string is written to the user's disk as it
  // stands.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 187);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto j = parse_json(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  // The keys come back in the order of the text, not sorted, so this also pins the order a reader
  // of the seeded file sees.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "disabled_providers", "provider", "collaboration"}));
  EXPECT_EQ((*j)["$schema"], HALVI_CONFIG_SCHEMA_URL);
  EXPECT_EQ((*j)["provider"]["halvi_china"]["options"]["baseURL"], HALVI_MODEL_SERVICE_URL);
  auto& c = (*j)["collaboration"];
  EXPECT_EQ(c["skillRegistry"].size(), 22u);
  EXPECT_EQ(c["dispatchRules"].size(), 7u);
  EXPECT_EQ(c["agentSkillBindings"]["marshal"], Json::array());
  EXPECT_EQ(c["responsePolicy"]["usedSkillsLabel"], "本次使用技能");
  // Both searches give the first match, so an "@" standing before the first "@ai-sdk" would make
  // the two positions differ.
  EXPECT_EQ(text.find("@"), text.find("@ai-sdk"));  // no placeholder left
}

TEST_F(ConfigSeed, MissingConfigIsTheDefaultByteForByte) {
  seed();
  EXPECT_EQ(read_file(file()), default_halvi_config());
  EXPECT_EQ(messages(), std::vector<std::string>{"Seeded default model config"});
  // The second run finds a file that already has its collaboration section, so it neither writes
  // nor logs: the message count stays at 1.
  seed();
  EXPECT_EQ(read_file(file()), default_halvi_config());
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(ConfigSeed, LegacyDirectoryAndFileMoveIntoPlace) {
  fs::create_directories(base / "ostrapod");
  // The null collaboration keeps the last step from rewriting the file, so the comparison below
  // sees the moves alone.
  write_file(base / "ostrapod" / "ostrapod.jsonc", "{\"collaboration\":null,\"mine\":1}");
  seed();
  EXPECT_FALSE(fs::exists(base / "ostrapod"));
  EXPECT_EQ(read_file(file()), "{\"collaboration\":null,\"mine\":1}");
  EXPECT_FALSE(fs::exists(dir() / "ostrapod.jsonc"));
}

// The new directory is empty, yet its existence is enough to rule out the move. The default is
// then written and the legacy configuration stays where it was.
TEST_F(ConfigSeed, BothDirectoriesPresentLeavesTheLegacyOne) {
  fs::create_directories(base / "ostrapod");
  write_file(base / "ostrapod" / "ostrapod.jsonc", "{\"old\":1}");
  fs::create_directories(dir());
  seed();
  EXPECT_EQ(read_file(base / "ostrapod" / "ostrapod.jsonc"), "{\"old\":1}");
  EXPECT_EQ(read_file(file()), default_halvi_config());
}

TEST_F(ConfigSeed, AFailedLegacyMoveSeedsNoDefault) {
  // A dangling symbolic link counts as absent, and renaming a directory
  // onto it fails: the user's legacy configuration must stay the one used.
  struct Case {
    std::string name;
    fs::path legacy, link, warning;
  };
  // The paths are built on the fixture's base only to describe the layout; each case runs in a
  // directory of its own.
  const Case cases[] = {
      {"directory", base / "ostrapod", base / "halvi", "Failed to migrate legacy config directory: "},
      {"file", base / "halvi" / "ostrapod.jsonc", base / "halvi" / "halvi.jsonc",
       "Failed to migrate legacy config file: "},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // Carries a path over to the case's own directory: base/halvi/halvi.jsonc becomes
    // fresh/halvi/halvi.jsonc.
    auto rebase = [&](const fs::path& p) { return fresh.path() / p.lexically_relative(base.path()); };
    // The legacy entry is made a directory even in the "file" case. Renaming a plain file onto a
    // symbolic link would succeed and replace the link, while a directory cannot replace it.
    fs::create_directories(rebase(c.legacy));
    write_file(rebase(c.legacy) / "inside.json", "{\"mine\":1}");
    fs::create_directories(rebase(c.link).parent_path());
    fs::create_symlink(fresh / "nowhere", rebase(c.link));
    log::Capture capture;
    ensure_default_halvi_config_in(fresh.path());
    EXPECT_EQ(read_file(rebase(c.legacy) / "inside.json"), "{\"mine\":1}") << c.name;
    EXPECT_TRUE(fs::is_symlink(rebase(c.link))) << c.name;
    // Had the seeding gone on after the failed move, it could have created the link's target, so
    // its absence shows that the run stopped.
    EXPECT_FALSE(fs::exists(fresh / "nowhere")) << c.name;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with(c.warning.string())) << records[0].message;
  }
}

TEST_F(ConfigSeed, CollaborationIsAddedOnlyWhenAbsent) {
  struct Case {
    std::string text;
    bool rewritten;
  };
  // Only the last row is an object without the key. The null and {} rows show that presence counts
  // and not content, and the array and string rows that other roots are left alone.
  const Case cases[] = {
      {"{\"collaboration\":{\"chiefAgent\":\"me\"},\"z\":1}", false},
      {"{\"collaboration\":null}", false},
      {"{\"collaboration\":{}}", false},
      {"[1,2,3]", false},
      {"\"text\"", false},
      {"{\"z\":{\"b\":[],\"a\":{}},\"apiKey\":\"k\"}", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir());
    write_file(file(), c.text);
    ::chmod(file().c_str(), 0600);
    seed();
    auto after = read_file(file());
    if (!c.rewritten) {
      EXPECT_EQ(after, c.text);
      continue;
    }
    ASSERT_TRUE(after);
    Json j = Json::parse(*after);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The input has "z" before "apiKey"; the rewrite sorts them and puts the new key in its place
    // between the two.
    EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "collaboration", "z"}));
    // Both sides are converted to the type with sorted keys, because the rewritten section is
    // sorted and the bundled one is not; only the content is compared.
    EXPECT_EQ(nlohmann::json(j["collaboration"]), nlohmann::json(Json::parse(default_halvi_config())["collaboration"]));
    EXPECT_TRUE(after->starts_with("{\n  \"apiKey\": \"k\",\n  \"collaboration\": {\n    \"agentSkillBindings\": {"))
        << after->substr(0, 120);
    EXPECT_NE(after->find("\"z\": {\n    \"a\": {},\n    \"b\": []\n  }\n}\n"), std::string::npos);
    // The rewrite replaces the file with a new one, so 0600 survives only because the old mode is
    // handed to the write. The file can hold API keys.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(messages().back(), "Injected default Halvi collaboration bindings into user config");
    // A second start leaves it byte for byte.
    seed();
    EXPECT_EQ(read_file(file()), after);
  }
}

TEST_F(ConfigSeed, ALinkedFileIsWrittenThroughItsLinkAndAReadOnlyOneIsLeftAlone) {
  const std::string text = "{\"apiKey\":\"k\"}";
  fs::create_directories(dir());
  fs::create_directories(base / "dotfiles");
  write_file(base / "dotfiles" / "halvi.jsonc", text);
  fs::create_symlink(base / "dotfiles" / "halvi.jsonc", file());
  seed();
  EXPECT_TRUE(fs::is_symlink(file()));
  auto linked = read_file(base / "dotfiles" / "halvi.jsonc");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(Json::parse(*linked).contains("collaboration"));

  // remove() takes away the link and not the file it points to, so the name is free for a plain
  // file.
  fs::remove(file());
  write_file(file(), text);
  ::chmod(file().c_str(), 0444);
  log::Capture capture;
  seed();
  // The refusal rests on the mode bits and not on a failed write, so this holds for root as well,
  // whom 0444 would not stop.
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0444));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
  EXPECT_EQ(capture.records()[0].message, "Not adding collaboration bindings to halvi.jsonc: the file is read-only");
}

TEST_F(ConfigSeed, UnparsableFilesAreUntouchedAndNotQuoted) {
  // A comment, a trailing comma and a missing comma: despite its .jsonc name the file is read as
  // strict JSON, so each of them is a fault. The words searched for below come from the texts
  // themselves.
  const std::string cases[] = {
      "{\n  // a comment\n  \"provider\": {}\n}",
      "{\"a\": 1,}",
      "{\n  \"apiKey\": \"sk-live-SECRET-4242\" \"more\"\n}",
  };
  for (const auto& text : cases) {
    fs::create_directories(dir());
    write_file(file(), text);
    log::Capture capture;
    seed();
    EXPECT_EQ(read_file(file()), text);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to parse existing halvi.jsonc: syntax error at line "))
        << records[0].message;
    EXPECT_EQ(records[0].message.find("SECRET"), std::string::npos) << records[0].message;
    EXPECT_EQ(records[0].message.find("comment"), std::string::npos) << records[0].message;
  }
  write_file(file(), "{\n  \"apiKey\": \"sk-live-SECRET-4242\" \"more\"\n}");
  log::Capture capture;
  seed();
  EXPECT_TRUE(
      capture.records()[0].message.starts_with("Failed to parse existing halvi.jsonc: syntax error at line 2, column "))
      << capture.records()[0].message;
}

TEST_F(ConfigSeed, AnUnreadableFileIsOneWarning) {
  // A directory in the file's place counts as existing, so no default is written, and the run gets
  // as far as reading it, which fails.
  fs::create_directories(file());
  seed();
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("Failed to read existing halvi.jsonc: "))
      << logs.records()[0].message;
  EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"path", file().string()}}));
}

TEST_F(ConfigSeed, AnUncreatableDirectoryIsOneWarning) {
  // A plain file named like the directory also counts as existing, so the legacy move is skipped
  // and creating the directory is the step that fails.
  write_file(base / "halvi", "not a directory");
  seed();
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("Failed to create config directory: "));
  EXPECT_EQ(read_file(base / "halvi"), "not a directory");
}

}  // namespace
}  // namespace halvi::persistence
