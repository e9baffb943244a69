/*
 * Tests the asset functions in two groups: name, data URL and URL parsing without files, then
 * storing and reading in a temporary data directory. Expected names are computed from the bytes
 * with sha256_hex(), and damage is done by writing to the stored file behind the functions' back.
 * Failures are compared by their full message where it is fixed, which also shows which of several
 * checks answered first.
 */
#include "persistence/assets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "persistence/testing/temp_dir.hpp"

namespace halvi::persistence {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sixty-four valid digits, enough for the name rule; it also serves as the name of an asset that
// was never stored.
const std::string HEX = std::string(64, 'a');
// The SHA-256 of no bytes at all, written out so that the empty case does not lean on
// sha256_hex().
const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string s) {
  // Goes through unsigned char because std::toupper is undefined for negative values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Most refusals differ from a valid name in one respect, so a failing case points at one rule.
TEST(AssetName, AcceptsOnlyHexDigitsDotAndAnImageExtension) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // All 22 digit characters in both cases plus 42 more make up the 64 that are needed.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'f');
  // In the case of 63 digits and a backslash the dot still sits at index 64, so the length rule
  // alone would not catch it.
  const Case cases[] = {
      {HEX + ".png", HEX + ".png"},
      {HEX + ".jpg", HEX + ".jpg"},
      {HEX + ".gif", HEX + ".gif"},
      {HEX + ".webp", HEX + ".webp"},
      {"///" + HEX + ".png", HEX + ".png"},  // every leading slash is stripped
      {mixed + ".png", mixed + ".png"},      // either case passes the rule
      {upper(HEX) + ".png", upper(HEX) + ".png"},
      {HEX + ".PNG", std::nullopt},
      {HEX + ".jpeg", std::nullopt},
      {HEX + ".png.png", std::nullopt},
      {HEX + ".", std::nullopt},
      {HEX, std::nullopt},
      {std::string(63, 'a') + ".png", std::nullopt},
      {std::string(65, 'a') + ".png", std::nullopt},
      {std::string(63, 'a') + "g.png", std::nullopt},
      {"x/" + HEX + ".png", std::nullopt},
      {HEX + ".png/", std::nullopt},
      {"\\" + HEX + ".png", std::nullopt},
      {std::string(63, 'a') + "\\.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_name(c.text), c.name) << c.text;
}

// The split is at the first comma and later ones belong to the payload. The media type is matched
// exactly, so "image/PNG" is refused.
TEST(AssetName, SplitsImageDataUrls) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(image("data:image/png;base64,AAAA"), Split({"image/png", "AAAA"}));
  EXPECT_EQ(image("data:image/webp;base64,"), Split({"image/webp", ""}));
  EXPECT_EQ(image("data:image/gif;base64,a,b"), Split({"image/gif", "a,b"}));  // payload unchecked
  for (const char* bad : {"data:image/PNG;base64,AAAA", "data:image/svg+xml;base64,AAAA", "data:image/png,AAAA",
                          "data:image/png;base64", "image/png;base64,AAAA", "data:;base64,AAAA", "data:;base64"})
    EXPECT_EQ(image(bad), std::nullopt) << bad;
}

// "x.png" is no asset name and still gets a URL, because asset_url() does not apply that rule. "/"
// has an empty final component, and the byte 0xff never occurs in valid UTF-8.
TEST(AssetUrl, NamesTheFinalUtf8Component) {
  EXPECT_EQ(asset_url("/d/halvi-assets/x.png"), "halvi-asset://localhost/x.png");
  EXPECT_EQ(asset_url("/"), fail("Failed to resolve persisted asset name"));
  EXPECT_EQ(asset_url("/d/\xff.png"), fail("Failed to resolve persisted asset name"));
}

// The asset directory is not created here, so the first store has to make it. Tests that need it
// earlier create it themselves.
struct Assets : ::testing::Test {
  TempDir data;
  fs::path dir() const { return data.path() / "halvi-assets"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string store(const std::string& bytes, const std::string& mime = "image/png") {
    auto url = store_asset(data.path(), mime, base64_encode(bytes));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed store yields an empty URL and the test goes on.
    EXPECT_TRUE(url.has_value()) << url.error();
    return url.value_or("");
  }
};

// A second store must find the first file and answer the same URL. The form with three slashes
// works because asset_name() strips the ones left after the prefix.
TEST_F(Assets, StoresOnceAndReadsBackThroughBothUrlForms) {
  const std::string bytes = "\x89PNG\r\n\x1a\n some image bytes";
  const std::string name = sha256_hex(bytes) + ".png";
  std::string url = store(bytes);
  EXPECT_EQ(url, "halvi-asset://localhost/" + name);
  EXPECT_EQ(store(bytes), url);
  EXPECT_EQ(files(), std::vector<std::string>{name});  // one file, no temporary left
  EXPECT_EQ(testing::read_file(dir() / name), bytes);

  for (const std::string& form : {url, "http://halvi-asset.localhost/" + name, "halvi-asset://localhost///" + name})
    EXPECT_EQ(read_asset(data.path(), form, "image/png"), base64_encode(bytes)) << form;
}

TEST_F(Assets, StoringAgainRefreshesTheModificationTime) {
  const std::string bytes = "old but referenced again";
  std::string url = store(bytes, "image/gif");
  fs::path file = dir() / url.substr(24);
  // Sets the time to 1000 seconds after the epoch. The content is intact, so the next store takes
  // the reuse path and the new time can only come from its utimensat() call.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(store(bytes, "image/gif"), url);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A margin of a day is plenty, since the expected value is the current time.
  EXPECT_GT(st.st_mtim.tv_sec, 1000 + 86'400);
}

TEST_F(Assets, RepairsADamagedFileOfTheSameName) {
  const std::string bytes = "the right bytes";
  std::string url = store(bytes);
  fs::path file = dir() / url.substr(24);
  // The first damage has the 15 bytes of the original and is found by its hash, the second has 5
  // and is found by its size. Reading refuses both, and storing puts the right bytes back.
  for (const std::string& damage : {std::string("the wrong bytes"), std::string("short")}) {
    testing::write_file(file, damage);
    EXPECT_EQ(read_asset(data.path(), url, "image/png"), fail("Persisted asset verification failed"));
    EXPECT_EQ(store(bytes), url);
    EXPECT_EQ(testing::read_file(file), bytes);
    // One file means that the repair replaced the old one and left no temporary behind.
    EXPECT_EQ(files().size(), 1u);
  }
}

// An empty payload is valid Base64 for zero bytes, so it is stored like any other content and
// reads back as an empty string, not as an error.
TEST_F(Assets, EmptyPayloadIsTheEmptyFile) {
  EXPECT_EQ(store("", "image/webp"), "halvi-asset://localhost/" + EMPTY_SHA + ".webp");
  EXPECT_EQ(fs::file_size(dir() / (EMPTY_SHA + ".webp")), 0u);
  EXPECT_EQ(read_asset(data.path(), "halvi-asset://localhost/" + EMPTY_SHA + ".webp", "image/webp"), "");
}

TEST_F(Assets, RefusesBadInputWithoutWritingAnything) {
  struct Case {
    std::string mime, text, error;
  };
  // One character over the limit, to be refused by size before any decoding.
  const std::string too_long(48'000'001, 'A');
  std::string at_limit(48'000'000, 'A');
  at_limit.back() = '!';  // passes the size check, then fails to decode
  // "AAA" lacks its padding. In "Zh==" the last digit has the value 33, binary 100001, whose low
  // four bits belong to no byte and must be zero; "Zg==" would be the accepted spelling.
  const Case cases[] = {
      {"image/PNG", "AAAA", "Unsupported persisted asset type"},
      {"image/svg+xml", "AAAA", "Unsupported persisted asset type"},
      {"", "AAAA", "Unsupported persisted asset type"},
      {"image/png", "AAA", "Persisted asset is not valid base64"},
      {"image/png", "AAAA\n", "Persisted asset is not valid base64"},
      {"image/png", "Zh==", "Persisted asset is not valid base64"},
      {"image/png", too_long, "Persisted asset exceeds the 36 MB limit"},
      {"image/png", at_limit, "Persisted asset is not valid base64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_asset(data.path(), c.mime, c.text), fail(c.error)) << c.mime << " " << c.text.substr(0, 8);
  // Accepts a missing directory as well as an empty one; what matters is that no file was left.
  EXPECT_FALSE(fs::exists(dir()) && !fs::is_empty(dir()));
}

// Goes through the refusals of read_asset() one by one, from the URL down to the content, against
// a file that is really there.
TEST_F(Assets, ReadRefusesWrongUrlsTypesAndContent) {
  const std::string bytes = "png bytes";
  std::string url = store(bytes);
  std::string name = url.substr(24);
  // The same bytes under the uppercase form of the name: valid, never verifies.
  fs::copy_file(dir() / name, dir() / (upper(name.substr(0, 64)) + ".png"));
  struct Case {
    std::string url, mime, error;
  };
  // "image/Png" is reported as unsupported, not as a mismatch, because the type is looked up
  // before it is held against the extension. "../" is refused since the slash after the dots is
  // not a leading one.
  const Case cases[] = {
      {url, "image/jpeg", "Persisted asset type does not match"},
      {url, "image/Png", "Unsupported persisted asset type"},
      {"halvi-asset://localhost/" + upper(name.substr(0, 64)) + ".png", "image/png",
       "Persisted asset verification failed"},
      {"halvi-asset://other/" + name, "image/png", "Invalid persisted asset URL"},
      {"https://halvi-asset.localhost/" + name, "image/png", "Invalid persisted asset URL"},
      {"HALVI-ASSET://localhost/" + name, "image/png", "Invalid persisted asset URL"},
      {url + ".png", "image/png", "Invalid persisted asset URL"},
      {"halvi-asset://localhost/../" + name, "image/png", "Invalid persisted asset URL"},
      {"halvi-asset://localhost/x\\" + name, "image/png", "Invalid persisted asset URL"},
      {"data:image/png;base64,AAAA", "image/png", "Invalid persisted asset URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_asset(data.path(), c.url, c.mime), fail(c.error)) << c.url;

  auto missing = read_asset(data.path(), "halvi-asset://localhost/" + HEX + ".png", "image/png");
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest is the operating system's own text.
  EXPECT_TRUE(missing.error().starts_with("Failed to read persisted asset: ")) << missing.error();

  testing::write_file(dir() / name, "gnp bytes");  // same length, other content
  EXPECT_EQ(read_asset(data.path(), url, "image/png"), fail("Persisted asset verification failed"));
}

// The file is written directly because it could not be stored: its 37,748,736 bytes make
// 50,331,648 Base64 characters, above the 48,000,000 that write_asset() accepts.
TEST_F(Assets, ReadLimitIsExactAndCheckedBeforeReading) {
  constexpr std::uintmax_t LIMIT = 37'748'736;
  fs::create_directories(dir());
  std::string zeros(LIMIT, '\0');
  std::string name = sha256_hex(zeros) + ".jpg";
  testing::write_file(dir() / name, zeros);
  auto ok = read_asset(data.path(), "halvi-asset://localhost/" + name, "image/jpeg");
  ASSERT_TRUE(ok) << ok.error();
  // Base64 turns every 3 bytes, or a started group of them, into 4 characters.
  EXPECT_EQ(ok->size(), (LIMIT + 2) / 3 * 4);
  // The extra byte also breaks the hash, so getting the limit message shows that the size is
  // checked first.
  fs::resize_file(dir() / name, LIMIT + 1);
  EXPECT_EQ(read_asset(data.path(), "halvi-asset://localhost/" + name, "image/jpeg"),
            fail("Persisted asset exceeds the 36 MB limit"));
  // A sparse 64 GiB file: answered at once from its size, never read.
  fs::resize_file(dir() / name, std::uintmax_t{1} << 36);
  EXPECT_EQ(read_asset(data.path(), "halvi-asset://localhost/" + name, "image/jpeg"),
            fail("Persisted asset exceeds the 36 MB limit"));
}

}  // namespace
}  // namespace halvi::persistence
