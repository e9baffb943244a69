/*
 * Exercises asset serving and the perfect hash on small tables built in memory. Fixture compresses
 * the given files into one blob, records their offsets and has build_perfect_hash() place the
 * paths; the tests then go through serve_asset() or AssetTable::find() as a real request would.
 */
#include "config/asset_service.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

#include "config/perfect_hash.hpp"

namespace halvi::config {
namespace {

// A small table built the way the build tool builds the real one.
struct Fixture {
  std::vector<std::string> paths;
  std::vector<AssetEntry> entries;
  std::string blob;
  PerfectHash ph;
  // Holds views into the members above, so it is valid only while this Fixture lives, and a copied
  // Fixture would still point into the first one.
  AssetTable table;

  explicit Fixture(const std::map<std::string, std::string>& files) {
    for (auto& [path, content] : files) {
      size_t out = BrotliEncoderMaxCompressedSize(content.size()) + 16;
      std::string packed(out, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const uint8_t*>(content.data()), &out,
                            reinterpret_cast<uint8_t*>(packed.data()));
      // The encoder has set `out` to the length it wrote, so this cuts off the unused tail.
      packed.resize(out);
      paths.push_back(path);
      // The offset is the blob's size before this file is appended, so the entry must be added
      // before the blob grows. The path stays null for now, since `paths` may still reallocate and
      // move its strings.
      entries.push_back(
          {nullptr, blob.size(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(content.size())});
      blob += packed;
    }
    // All paths are in place by now, so the c_str() pointers stay valid.
    for (size_t i = 0; i < entries.size(); ++i) entries[i].path = paths[i].c_str();
    ph = build_perfect_hash(paths);
    table = {entries, ph.seeds, ph.slots, reinterpret_cast<const unsigned char*>(blob.data())};
  }
};

// The length 8 takes exactly the PNG signature; "rest" stands for the remaining content.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(ServeAsset, PathFallbacksAndMimeTypes) {
  Fixture f({{"index.html", "<html>root</html>"},
             {"about.html", "<p>about</p>"},
             {"docs/index.html", "<p>docs</p>"},
             {"assets/app-1a2b.js", "console.log(1)"},
             {"assets/style.css", "body{}"},
             {"logo.svg", "<svg/>"},
             {"image.dat", PNG},
             {"icon.png", "not really a png"},
             {"sounds/done.aac", "aac"},
             {"dir with space/a.json", "{}"},
             {"_headers", "/*\n"}});
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  // The rows cover each step of the lookup: "/assets/style.css" is found directly, "/about"
  // through ".html", "/docs" through "/index.html", and "/loading" only through the final
  // index.html.
  Case cases[] = {
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"/about", "about.html", "text/html"},
      {"/docs/", "docs/index.html", "text/html"},
      {"/docs", "docs/index.html", "text/html"},
      {"/assets/app-1a2b.js", "assets/app-1a2b.js", "text/javascript"},
      {"/assets/style.css", "assets/style.css", "text/css"},
      {"/logo.svg", "logo.svg", "image/svg+xml"},
      {"/image.dat", "image.dat", "image/png"},  // by signature
      {"/icon.png", "icon.png", "image/png"},    // by extension
      {"/sounds/done.aac", "sounds/done.aac", "audio/aac"},
      {"/dir%20with%20space/a.json", "dir with space/a.json", "application/json"},
      {"/_headers", "_headers", "text/plain"},
      {"/loading", "index.html", "text/html"},  // client-side route
      {"/L3dvcmsvcHJvamVjdA/session/ses_1", "index.html", "text/html"},
      {"/assets/missing.js", "index.html", "text/html"},
  };
  for (auto& c : cases) {
    auto r = serve_asset(f.table, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
    EXPECT_EQ(r->mime, c.mime) << c.request;
  }
  EXPECT_EQ(serve_asset(f.table, "/about")->body, "<p>about</p>");
}

// Without index.html in the table all four lookups miss, and that must come back as a failed
// Result.
TEST(ServeAsset, MissingIndexIsAnErrorNotACrash) {
  Fixture f(std::map<std::string, std::string>{{"a.js", "x"}});
  EXPECT_FALSE(serve_asset(f.table, "/nothing"));
  // A default table has empty spans; find() must return before it takes a hash modulo zero.
  AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/"));
}

TEST(PerfectHash, PlacesManyKeysAndRejectsStrangers) {
  std::map<std::string, std::string> files;
  // Creates chunk-0 to chunk-699, which makes chunk-700 below the first name not in the table.
  for (int i = 0; i < 700; ++i) files["assets/chunk-" + std::to_string(i) + ".js"] = "x";
  Fixture f(files);
  for (auto& p : f.paths) {
    auto* e = f.table.find(p);
    ASSERT_NE(e, nullptr) << p;
    EXPECT_EQ(std::string(e->path), p);
  }
  // An unknown path still hashes to some slot, so it is the empty-slot test or the path comparison
  // in find() that must reject it.
  EXPECT_EQ(f.table.find("assets/chunk-700.js"), nullptr);
  EXPECT_EQ(f.table.find(""), nullptr);
}

}  // namespace
}  // namespace halvi::config
