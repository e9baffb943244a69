/*
 * Tests the asset scheme handler at three depths. Pure helpers are checked with tables, the
 * blocking response() is called directly against files in a temporary directory, and handle() and
 * handle_asset_request() are driven through a Runtime and a TestLoop. The fixture writes files
 * under the hash of their content, so a test that wants a refusal has to damage, rename or replace
 * one afterwards. One AssetScheme lives per test, so what it has verified carries over between
 * requests of that test but not into the next.
 */
#include "persistence/asset_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/sha256.hpp"
#include "persistence/assets.hpp"
#include "persistence/testing/temp_dir.hpp"
#include "platform/app.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi::persistence {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The query and fragment are cut off and a missing path becomes "/", while doubled slashes and
// percent escapes stay as they came. "/%61.png" must therefore not turn into "/a.png".
TEST(AssetScheme, RequestPathIsTheUrisPathAsGiven) {
  const std::pair<const char*, const char*> cases[] = {
      {"halvi-asset://localhost/abc.png", "/abc.png"},
      {"halvi-asset://localhost//abc.png", "//abc.png"},
      {"halvi-asset://localhost", "/"},
      {"halvi-asset://localhost/", "/"},
      {"halvi-asset://localhost/a.png?v=1#top", "/a.png"},
      {"halvi-asset://localhost/%61.png", "/%61.png"},
      {"http://halvi-asset.localhost/abc.png", "/abc.png"},
      {"/abc.png", "/abc.png"},
  };
  for (auto [uri, path] : cases) EXPECT_EQ(asset_request_path(uri), path) << uri;
}

// One byte past a whole MiB costs another permit, so MIB + 1 weighs 2, and an empty file still
// weighs 1. The largest 64-bit size guards the rounding: adding MIB - 1 to it would wrap round to
// MIB - 2, which divides to 0 and would be clamped to 1 instead of 64.
TEST(AssetScheme, WeightIsMebibytesRoundedUpWithinOneToSixtyFour) {
  constexpr std::uint64_t MIB = 1'048'576;
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {MIB, 1}, {MIB + 1, 2}, {64 * MIB, 64}, {64 * MIB + 1, 64}, {100 * MIB, 64}, {~0ull, 64},
  };
  for (auto [size, weight] : cases) EXPECT_EQ(asset_request_weight(size), weight) << size;
}

// Gives every test its own data directory and a handler that has verified nothing yet. The asset
// directory is made up front because put() writes straight into it, without going through
// write_asset().
struct Scheme : ::testing::Test {
  TempDir data;
  AssetScheme scheme;
  fs::path dir() const { return data.path() / "halvi-assets"; }
  void SetUp() override { fs::create_directories(dir()); }
  // Writes bytes under their asset name; answers the name.
  std::string put(const std::string& bytes, const std::string& ext = "png") {
    // The name is derived from the bytes, so the file verifies as long as nobody touches it. The
    // extension is taken as given and need not fit the content.
    std::string name = sha256_hex(bytes) + "." + ext;
    testing::write_file(dir() / name, bytes);
    return name;
  }
  // Calls the blocking part on the test's own thread, with no permits, pool or loop involved.
  AssetResponse get(const std::string& path) { return scheme.response(data.path(), path); }
};

// Separates the three refusals: 400 for a path that is no asset name, 404 for a valid name without
// a regular file, and 500 for a file whose content does not hash to its name. A refusal must also
// carry no body, headers or type.
TEST_F(Scheme, AnswersEachCaseWithItsStatus) {
  const std::string good = put("png bytes");
  const std::string empty = put("", "gif");
  const std::string hex = good.substr(0, 64);
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Uppercase digits pass the name rule, but the computed digest is lowercase, so this copy is
  // found and then fails verification although its bytes are right.
  fs::copy_file(dir() / good, dir() / (upper(hex) + ".png"));
  // The file is stored correctly and then overwritten with nine other bytes, so its length still
  // fits and the hash alone can expose it.
  const std::string corrupt = put("jpg bytes", "jpg");
  testing::write_file(dir() / corrupt, "JPG BYTES");
  fs::create_directory(dir() / (std::string(64, 'd') + ".webp"));
  fs::create_symlink(dir() / good, dir() / (std::string(64, 'e') + ".png"));

  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/" + good, 200},
      {"///" + good, 200},
      {"/" + empty, 200},
      {"/" + std::string(64, 'b') + ".png", 404},   // valid name, no file
      {"/" + std::string(64, 'd') + ".webp", 404},  // not a regular file
      {"/" + good + ".png", 400},
      {"/x\\" + good, 400},
      {"/" + hex + ".PNG", 400},
      {"/", 400},
      {"/" + upper(hex) + ".png", 500},  // its content never matches
      {"/" + corrupt, 500},
      {"/" + std::string(64, 'e') + ".png", 500},  // symlink followed; content is another name's
  };
  for (const auto& c : cases) {
    AssetResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (r.status != 200) {
      EXPECT_TRUE(r.body.empty() && r.headers.empty() && r.mime.empty()) << c.path;
    }
  }
  // With no data directory a valid name gets 500 but a malformed one still gets 400, which fixes
  // the order: the name is judged before the directory is needed.
  EXPECT_EQ(scheme.response(fail("Failed to resolve app data directory: x"), "/" + good).status, 500);
  EXPECT_EQ(scheme.response(fail("Failed to resolve app data directory: x"), "/a.png").status, 400);
}

// The headers are compared as a list, so their order counts as well as their values. The bytes are
// no real images, which shows that the type comes from the extension.
TEST_F(Scheme, ServesBytesWithTypeAndCacheHeaders) {
  const std::pair<const char*, const char*> types[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}};
  for (auto [ext, mime] : types) {
    std::string bytes = std::string("bytes of a ") + ext;
    AssetResponse r = get("/" + put(bytes, ext));
    ASSERT_EQ(r.status, 200) << ext;
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.mime, mime);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Content-Type", mime},
                            {"Cache-Control", "public, max-age=31536000, immutable"},
                            {"Access-Control-Allow-Origin", "*"}}));
  }
}

// Pins down what counts as a file version, namely length and modification time. The first request
// hashes the file and remembers its version, and later requests skip the hash while both values
// stay the same.
TEST_F(Scheme, VerifiesOncePerFileVersion) {
  const std::string name = put("original");
  fs::path file = dir() / name;
  ASSERT_EQ(get("/" + name).status, 200);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Same length, same modification time: the version is unchanged, so the
  // shortcut serves it unchecked in this process...
  testing::write_file(file, "ORIGINAL");
  // "original" and "ORIGINAL" are both 8 bytes long, so putting the old time back, nanoseconds
  // included, leaves nothing in the version that could reveal the change.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(get("/" + name).body, "ORIGINAL");
  // ...and is refused by a fresh process (a fresh map).
  EXPECT_EQ(AssetScheme().response(data.path(), "/" + name).status, 500);
  // A new modification time is a new version: hashed again.
  timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(get("/" + name).status, 500);
}

// The asynchronous path: more requests than permits, heavy and light, all
// answered once each on the main thread, and every permit returned.
TEST_F(Scheme, ManyConcurrentRequestsAllAnswerOnTheMainThread) {
  Runtime rt{4, 8};
  halvi::testing::TestLoop loop{rt};
  // The file sizes give byte weights of 1, 1, 4 and 20, and the 70 MiB file below is clamped to
  // 64, the whole byte budget. One round of these five already asks for 90 permits.
  std::vector<std::string> names = {put(""), put("small"), put(std::string(3 * 1'048'576 + 5, 'x'), "jpg"),
                                    put(std::string(20 * 1'048'576, 'y'), "webp")};
  std::string heavy(70 * 1'048'576, '\0');
  names.push_back(put(heavy, "gif"));
  heavy = {};

  struct Want {
    std::string uri;
    int status;
  };
  // Three rounds already queue far past both the request and the byte limits;
  // more only makes the test slow on a small machine.
  std::vector<Want> wants;
  for (int round = 0; round < 3; ++round) {
    for (auto& n : names) wants.push_back({"halvi-asset://localhost/" + n, 200});
    wants.push_back({"http://halvi-asset.localhost/" + names[1], 200});
    wants.push_back({"halvi-asset://localhost/" + std::string(64, 'c') + ".png", 404});
    wants.push_back({"halvi-asset://localhost/nope", 400});
  }
  // The counters below need no lock because the callbacks are expected on this thread alone, and
  // off_main records a breach of that.
  const auto main_thread = std::this_thread::get_id();
  std::size_t answered = 0;
  std::vector<int> statuses(wants.size(), -1);
  bool off_main = false;
  // The index is captured by value because it moves on before the answers come. Everything else is
  // captured by reference and outlives the loop run.
  for (std::size_t i = 0; i < wants.size(); ++i) {
    scheme.handle(rt, data.path(), wants[i].uri, [&, i](AssetResponse r) {
      if (std::this_thread::get_id() != main_thread) off_main = true;
      statuses[i] = r.status;
      // The last of the 24 answers, 8 in each of 3 rounds, ends the loop. A lost answer shows up
      // as a timeout, with the count reached in the message.
      if (++answered == wants.size()) loop.quit();
    });
  }
  ASSERT_TRUE(loop.run_until_quit(std::chrono::seconds(25))) << answered << " of " << wants.size();
  EXPECT_FALSE(off_main);
  // Compared by index, since light requests may overtake heavy ones.
  for (std::size_t i = 0; i < wants.size(); ++i) EXPECT_EQ(statuses[i], wants[i].status) << wants[i].uri;
  // The permits are counted after the shutdown, not while the runtime may still have work going.
  rt.shutdown();
  EXPECT_EQ(scheme.limit().available(), AssetScheme::LIMIT_PERMITS);
  EXPECT_EQ(scheme.bytes().available(), AssetScheme::BYTE_PERMITS);
}

// The second app has empty paths, so app_data_dir() fails for it. Its request names the same valid
// asset, which is why 500 and not 400 is expected.
TEST_F(Scheme, ShellEntryPointUsesTheAppsDataDirectory) {
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  const std::string name = put("through the app");
  App app{"test.app", AppPaths{data.path(), data.path(), {}, {}}, rt};
  App lost{"test.app", AppPaths{}, rt};
  std::vector<int> statuses;
  // Quits after each answer, so the loop is run once per request and the statuses arrive in the
  // order asked.
  auto respond = [&](AssetResponse r) {
    statuses.push_back(r.status);
    loop.quit();
  };
  handle_asset_request(app, "halvi-asset://localhost/" + name, respond);
  ASSERT_TRUE(loop.run_until_quit());
  handle_asset_request(lost, "halvi-asset://localhost/" + name, respond);
  ASSERT_TRUE(loop.run_until_quit());
  EXPECT_EQ(statuses, (std::vector<int>{200, 500}));
}

}  // namespace
}  // namespace halvi::persistence
