// Checks the asset table the build embedded: every font file the interface
// refers to is served by the host as a WOFF2 file, for every registered face;
// every locale but English is a script of its own, served, and kept out of
// what a start fetches.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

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

std::string body_of(const AssetTable& table, const std::string& path) {
  auto served = serve_asset(table, path);
  EXPECT_TRUE(served) << path;
  EXPECT_TRUE(served && served->path == path) << path << " is answered by another file";
  return served && served->path == path ? served->body : std::string();
}

// The scripts a script names, as "assets/<file>": imported at once, or on demand.
std::set<std::string> scripts_named(const std::string& code, bool on_demand) {
  static const std::regex STATIC(R"re((?:from|import)\s*"\./([A-Za-z0-9._-]+\.js)")re");
  static const std::regex DYNAMIC(R"re(import\("\./([A-Za-z0-9._-]+\.js)"\))re");
  std::set<std::string> out;
  for (std::sregex_iterator it(code.begin(), code.end(), on_demand ? DYNAMIC : STATIC), end; it != end; ++it)
    out.insert("assets/" + (*it)[1].str());
  return out;
}

TEST(EmbeddedAssets, EachLocaleIsAScriptOfItsOwnOutsideTheStart) {
  const auto& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty()) << "no web build embedded";
  std::smatch m;
  std::string page = body_of(table, "index.html");
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(src="/(assets/index-[A-Za-z0-9_-]+\.js)")re")));
  const std::string entry = m[1].str();

  // What the main window fetches before its first text: the entry, the
  // application it imports, and everything those import at once.
  std::string main;
  for (const auto& s : scripts_named(body_of(table, entry), true))
    if (s.starts_with("assets/main-")) main = s;
  ASSERT_FALSE(main.empty()) << "the entry imports no application script";
  std::set<std::string> start;
  std::vector<std::string> todo{entry, main};
  std::string start_code;
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (!start.insert(path).second) continue;
    std::string code = body_of(table, path);
    for (const auto& s : scripts_named(code, false)) todo.push_back(s);
    start_code += code;
  }
  for (const auto& s : start) EXPECT_FALSE(s.starts_with("assets/locale-")) << s << " is fetched at start";
  EXPECT_NE(start_code.find(R"("common.goBack":"Navigate back")"), std::string::npos) << "no English at start";
  EXPECT_NE(start_code.find(R"("desktop.server.local":"Local Server")"), std::string::npos);
  EXPECT_EQ(start_code.find(R"("common.goBack":"Zurück")"), std::string::npos) << "German at start";

  // Every locale's script is named by the start's code and served as itself.
  std::set<std::string> codes;
  for (const auto& s : scripts_named(start_code, true)) {
    std::smatch c;
    if (!std::regex_match(s, c, std::regex(R"(assets/locale-([a-z]+)-[A-Za-z0-9_-]+\.js)"))) continue;
    codes.insert(c[1].str());
    auto served = serve_asset(table, s);
    ASSERT_TRUE(served) << s;
    EXPECT_EQ(served->path, s);
    EXPECT_EQ(served->mime, "text/javascript") << s;
    EXPECT_NE(served->body.find(R"("common.goBack":)"), std::string::npos) << s << " holds no application texts";
  }
  EXPECT_EQ(codes, (std::set<std::string>{"ar", "br", "bs", "da", "de", "es", "fr", "ja", "ko", "no", "pl", "ru", "th",
                                          "tr", "zh", "zht"}));
}

}  // namespace
}  // namespace halvi::config
