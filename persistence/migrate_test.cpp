/*
 * Runs the migration on real files in temporary directories and compares the store before and
 * after. The Migration fixture writes a store with put, migrates it with run, and reads the result
 * back through stored and key. The tests cover which stores are skipped, which texts count as
 * large images, what a failure leaves behind, and a process killed part way. Payload lengths are
 * chosen with care, because the size limit and Base64 validity together decide the outcome.
 */
#include "persistence/migrate.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/base64.hpp"
#include "persistence/store_protocol.hpp"
#include "persistence/testing/crash.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

const std::regex ASSET_URL("halvi-asset://localhost/[0-9a-f]{64}\\.(png|jpg|gif|webp)");

// A data URL of exactly `length` bytes whose payload is valid Base64 when
// the payload length is a multiple of four.
std::string data_url(const std::string& mime, std::size_t length, char fill = 'A') {
  // The length must not be below the prefix size, 22 bytes for image/png, or the unsigned
  // subtraction wraps.
  std::string prefix = "data:" + mime + ";base64,";
  return prefix + std::string(length - prefix.size(), fill);
}
// Valid Base64 of `bytes` bytes.
std::string payload(std::size_t bytes, char seed = 'x') {
  // The seed fills six of every seven bytes, so different seeds give different images of one size,
  // while the same arguments give the same text again.
  std::string raw(bytes, seed);
  for (std::size_t i = 0; i < raw.size(); i += 7) raw[i] = static_cast<char>(i);
  return base64_encode(raw);
}

// GoogleTest builds a new fixture per test, so each one starts with its own directory. key parses
// twice, because the value it reads is JSON text inside the store's JSON.
struct Migration : ::testing::Test {
  TempDir dir;
  fs::path store() const { return dir / "ostrapod.global.dat"; }
  Result<bool> run() { return migrate_store_file(dir.path(), "ostrapod.global.dat"); }
  void put(const Json& content) { write_file(store(), content.dump()); }
  Json stored() const { return Json::parse(*read_file(store())); }
  Json key(const std::string& k) const { return Json::parse(stored()[k].get<std::string>()); }
  std::size_t assets() const {
    if (!fs::exists(dir / "halvi-assets")) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "halvi-assets")) ++n;
    return n;
  }
};

TEST_F(Migration, OtherStoresAndMissingStoreAreLeftAlone) {
  // The content alone would pass for an image, so it is the file's name that keeps it untouched.
  write_file(dir / "default.dat", "{\"prompt-history\":\"data:image/png\"}");
  EXPECT_EQ(migrate_store_file(dir.path(), "default.dat"), false);
  EXPECT_EQ(migrate_store_file(dir.path(), "ostrapod.workspace.-x.abc.dat"), false);
  EXPECT_EQ(run(), false);
  EXPECT_EQ(read_file(dir / "default.dat"), "{\"prompt-history\":\"data:image/png\"}");
  EXPECT_FALSE(fs::exists(dir / ".ostrapod.global.dat.pending"));
}

TEST_F(Migration, MarkerDecidesWhetherItRuns) {
  struct Case {
    std::string marker;
    bool migrates;
  };
  const Case cases[] = {{"2", false}, {"2.0", true}, {"\"2\"", true}, {"3", true}, {"-2", true}};
  for (const auto& c : cases) {
    // Extra spaces and unsorted keys make a rewrite visible: a migrated store comes back compact
    // and sorted, a skipped one byte for byte as it was.
    std::string text = "{\"z\":1,   \"halvi-assets.schema\":" + c.marker + ",\"a\":{\"y\":1,\"b\":2}}";
    write_file(store(), text);
    EXPECT_EQ(run(), c.migrates) << c.marker;
    if (c.migrates) {
      EXPECT_EQ(read_file(store()), "{\"a\":{\"b\":2,\"y\":1},\"halvi-assets.schema\":2,\"z\":1}") << c.marker;
    } else {
      EXPECT_EQ(read_file(store()), text);
    }
  }
}

TEST_F(Migration, AStoreWithoutImagesIsRewrittenOnceWithoutBackup) {
  put({{"b", "x"}, {"prompt-history", "[{\"text\": \"hi\", \"z\": 1, \"a\": 2}]"}});
  log::Capture logs;
  EXPECT_EQ(run(), true);
  EXPECT_EQ(read_file(store()),
            "{\"b\":\"x\",\"halvi-assets.schema\":2,\"prompt-history\":\"[{\\\"a\\\":2,\\\"text\\\":\\\"hi\\\","
            "\\\"z\\\":1}]\"}");
  EXPECT_FALSE(fs::exists(dir / "store-backups"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Migrated persisted images out of the global store");
  EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"assets", "0"}}));
  EXPECT_EQ(run(), false);
  // The old content is the last-good copy, through the store protocol.
  EXPECT_TRUE(fs::exists(dir / ".ostrapod.global.dat.last-good"));
}

TEST_F(Migration, ThresholdOfPromptHistoryImages) {
  // 24,561 bytes encode to 32,748 characters, and the 22-byte prefix brings the text to 32,770.
  std::string large = "data:image/png;base64," + payload(24561);  // 32770 bytes
  ASSERT_GE(large.size(), LARGE_IMAGE_BYTES);
  // One byte under the limit. Its 32,745 payload characters are not valid Base64, so treating it
  // as an image would fail the run.
  std::string small = data_url("image/png", LARGE_IMAGE_BYTES - 1);
  Json history = Json::array({{{"dataUrl", large}, {"preview", small}, {"url", large}}});
  put({{"prompt-history", history.dump()}});
  EXPECT_EQ(run(), true);
  auto entry = key("prompt-history")[0];
  EXPECT_TRUE(std::regex_match(entry["dataUrl"].get<std::string>(), ASSET_URL)) << entry["dataUrl"];
  EXPECT_EQ(entry["preview"], small);
  EXPECT_EQ(entry["url"], large);  // not an image field of this key
  EXPECT_EQ(assets(), 1u);
  EXPECT_EQ(read_file(dir / "store-backups" / "ostrapod.global.dat.pre-assets.bak").has_value(), true);
}

TEST_F(Migration, ExactlyAtTheThresholdIsTreatedAsAnImage) {
  // 32,768 bytes: taken as an image, so its (here invalid) payload is checked.
  std::string at = data_url("image/png", LARGE_IMAGE_BYTES);
  // The payload has 32,746 characters, two over a multiple of four. The text one byte shorter in
  // the test above is just as invalid but passes, since it is below the limit and not decoded.
  put({{"prompt-history", Json::array({{{"dataUrl", at}}}).dump()}});
  std::string before = *read_file(store());
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Persisted asset is not valid base64");
  EXPECT_EQ(read_file(store()), before);
}

TEST_F(Migration, StructureReferencesAndNestedFields) {
  std::string bare = payload(30000);
  ASSERT_GE(bare.size(), LARGE_IMAGE_BYTES);
  std::string gif = "data:image/gif;base64," + payload(30000, 'g');
  // Nodes in order: bare Base64, a data URL, an asset URL that must stay, two types outside the
  // accepted four, and an "output" field two arrays down.
  Json structure = {{"nodes", Json::array({{{"mime", "image/png"}, {"data", bare}},
                                           {{"mime", "image/gif"}, {"data", gif}},
                                           {{"mime", "image/png"},
                                            {"data", "halvi-asset://localhost/" + std::string(64, 'a') + ".png"}},
                                           {{"mime", "IMAGE/PNG"}, {"data", bare}},
                                           {{"mime", "image/svg+xml"}, {"data", bare}},
                                           {{"deep", Json::array({Json::array({{{"output", gif}}})})}}})}};
  Json other = {{"preview", gif}};
  put({{"structure-super-folder", structure.dump()}, {"other", other.dump()}});
  EXPECT_EQ(run(), true);
  auto nodes = key("structure-super-folder")["nodes"];
  EXPECT_TRUE(std::regex_match(nodes[0]["data"].get<std::string>(), ASSET_URL));
  EXPECT_TRUE(std::regex_match(nodes[1]["data"].get<std::string>(), ASSET_URL));
  EXPECT_EQ(nodes[2]["data"], structure["nodes"][2]["data"]);
  EXPECT_EQ(nodes[3]["data"], bare);
  EXPECT_EQ(nodes[4]["data"], bare);
  EXPECT_TRUE(std::regex_match(nodes[5]["deep"][0][0]["output"].get<std::string>(), ASSET_URL));
  EXPECT_EQ(nodes[1]["data"], nodes[5]["deep"][0][0]["output"]);  // one asset for one image
  // Three texts were replaced, in nodes 0, 1 and 5. The last two hold the same gif and share one
  // asset, which leaves two.
  EXPECT_EQ(assets(), 2u);
  EXPECT_EQ(stored()["other"], other.dump());
}

TEST_F(Migration, FailuresLeaveTheStoreUnchangedAndUnmarked) {
  std::string jpeg = "data:image/jpeg;base64," + payload(30000);
  struct Case {
    std::string name;
    Json content;
    std::string error;
  };
  // In the whitespace case each half encodes to 17,336 characters, so it takes both to pass the
  // size limit and have the payload checked. The last value is not JSON at all and fails before
  // the walk starts.
  const Case cases[] = {
      {"type mismatch",
       {{"structure-super-folder", Json::array({{{"mime", "image/png"}, {"data", jpeg}}}).dump()}},
       "Reference image type does not match its payload"},
      {"not base64",
       {{"structure-super-folder",
         Json::array({{{"mime", "image/png"}, {"data", std::string(LARGE_IMAGE_BYTES, '!')}}}).dump()}},
       "Persisted asset is not valid base64"},
      {"whitespace in payload",
       {{"prompt-history",
         Json::array({{{"dataUrl", "data:image/png;base64," + payload(13000) + "\n" + payload(13000)}}}).dump()}},
       "Persisted asset is not valid base64"},
      {"key not JSON",
       {{"prompt-history", "data:image/png;base64,{"}},
       "Failed to parse prompt-history during asset migration: "},
  };
  for (const auto& c : cases) {
    put(c.content);
    std::string before = *read_file(store());
    auto r = run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_EQ(read_file(store()), before) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".ostrapod.global.dat.pending")) << c.name;
  }
}

TEST_F(Migration, StoresThatAreNotOneObjectAreParseErrors) {
  // In order: valid JSON that is no object, a second value after the first, a cut-off object, and
  // an empty file. The parse and the object check share one error prefix.
  for (std::string text : {"[1]", "{} x", "{\"a\":", ""}) {
    write_file(store(), text);
    auto r = run();
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("Failed to parse store for migration: ")) << r.error();
    EXPECT_EQ(read_file(store()), text);
  }
}

TEST_F(Migration, AKillAtAnyPointIsRepairedByTheNextStart) {
  // The next start runs recovery and then the migration again; whatever
  // point the kill hit, it ends in the one migrated form.
  std::string large = "data:image/webp;base64," + payload(25000);
  Json content = {{"prompt-history", Json::array({{{"dataUrl", large}}}).dump()}, {"keep", "me"}};
  TempDir reference;
  write_file(reference / "ostrapod.global.dat", content.dump());
  ASSERT_EQ(migrate_store_file(reference.path(), "ostrapod.global.dat"), true);
  const auto migrated = read_file(reference / "ostrapod.global.dat");
  long points = 0;
  // Each round starts from a new directory and moves the kill one point further. The first round
  // that runs to its end stops the loop, after the same checks.
  for (long k = 1;; ++k) {
    TempDir d;
    write_file(d / "ostrapod.global.dat", content.dump());
    bool killed =
        testing::run_killed_at(k, [&] { return migrate_store_file(d.path(), "ostrapod.global.dat").has_value(); });
    if (killed) ++points;
    ASSERT_TRUE(recover_store_file(d.path(), "ostrapod.global.dat")) << "killed at " << k;
    auto now = read_file(d / "ostrapod.global.dat");
    // After recovery the file must be whole: the old text or the migrated one, not a mixture and
    // not missing.
    EXPECT_TRUE(now == content.dump() || now == migrated) << "killed at " << k;
    auto again = migrate_store_file(d.path(), "ostrapod.global.dat");
    ASSERT_TRUE(again) << "killed at " << k << ": " << again.error();
    // The second migration must do work exactly when recovery brought back the old text.
    EXPECT_EQ(*again, now != migrated) << "killed at " << k;
    EXPECT_EQ(read_file(d / "ostrapod.global.dat"), migrated) << "killed at " << k;
    // The backup must hold the original text, whether the killed run or the rerun made it.
    EXPECT_EQ(read_file(d / "store-backups" / "ostrapod.global.dat.pre-assets.bak"), content.dump());
    if (!killed) break;
  }
  std::cout << "crash points tried: migration " << points << "\n";
  // Fails if the kills stop taking effect, since the loop would then end in its first round with
  // no point counted.
  EXPECT_GE(points, 10);
}

}  // namespace
}  // namespace halvi::persistence
