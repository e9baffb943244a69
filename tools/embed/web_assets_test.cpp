// Checks the asset table the build embedded: every font file the interface
// refers to is served by the host as a WOFF2 file, for every registered face.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "config/asset_service.hpp"
#include "config/asset_table.hpp"

namespace halvi::config {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Font addresses named by the built scripts, style sheets and pages.
std::set<std::string> referenced_fonts(const AssetTable& table) {
  static const std::regex FONT(R"(/assets/[A-Za-z0-9._-]+\.woff2)");
  std::set<std::string> out;
  for (const auto& entry : table.entries) {
    std::string_view path = entry.path;
    if (!ends_with(path, ".js") && !ends_with(path, ".css") && !ends_with(path, ".html")) continue;
    auto served = serve_asset(table, path);
    EXPECT_TRUE(served) << path;
    if (!served) continue;
    for (std::sregex_iterator it(served->body.begin(), served->body.end(), FONT), end; it != end; ++it)
      out.insert(it->str());
  }
  return out;
}

TEST(EmbeddedAssets, EveryFontFaceIsServed) {
  const auto& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty()) << "no web build embedded";
  auto fonts = referenced_fonts(table);

  // One file stem per face weight the registry declares.
  const char* faces[] = {
      "inter-latin-wght-normal",
      "ibm-plex-mono-latin-400-normal",
      "ibm-plex-mono-latin-500-normal",
      "ibm-plex-mono-latin-700-normal",
      "jetbrains-mono-latin-400-normal",
      "jetbrains-mono-latin-700-normal",
      "fira-code-latin-400-normal",
      "fira-code-latin-700-normal",
      "cascadia-code-latin-400-normal",
      "cascadia-code-latin-700-normal",
      "hack-regular",
      "hack-bold",
      "source-code-pro-latin-400-normal",
      "source-code-pro-latin-700-normal",
      "inconsolata-latin-400-normal",
      "inconsolata-latin-700-normal",
      "roboto-mono-latin-400-normal",
      "roboto-mono-latin-700-normal",
      "ubuntu-mono-latin-400-normal",
      "ubuntu-mono-latin-700-normal",
      "iosevka-latin-400-normal",
      "iosevka-latin-700-normal",
      "geist-mono-latin-400-normal",
      "geist-mono-latin-700-normal",
  };
  for (const char* face : faces) {
    std::regex name("/assets/" + std::string(face) + "-[A-Za-z0-9_-]+\\.woff2");
    bool found = false;
    for (const auto& f : fonts) found = found || std::regex_match(f, name);
    EXPECT_TRUE(found) << face << " is not referenced by the built interface";
  }

  for (const auto& url : fonts) {
    auto served = serve_asset(table, url.substr(1));
    ASSERT_TRUE(served) << url;
    // A missing file would be answered by the index.html fallback.
    EXPECT_EQ("/" + served->path, url);
    EXPECT_EQ(served->mime, "font/woff2") << url;
    EXPECT_EQ(served->body.substr(0, 4), "wOF2") << url;
  }
}

}  // namespace
}  // namespace halvi::config
