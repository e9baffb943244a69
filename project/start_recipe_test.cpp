/*
 * Runs the start recipe resolver and its parsing helpers against small projects and literal
 * strings. The resolver tests are mostly tables: each row names the files to write into a fresh
 * temporary directory, the resolver reads that directory, and its command, strategy, install
 * command or package root is compared with the row. The later tests call the loopback check, the
 * config port parser and the start script check directly on text, so they touch no disk. Row names
 * are passed to the assertions, so a failure says which row broke.
 */
#include "project/start_recipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/url.hpp"
#include "project/preview_candidates.hpp"
#include "project/readme_hints.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The smallest manifest that makes a directory startable. Its script name, not the script's text,
// shows up in the expected command and strategy.
constexpr const char* DEV_VITE = R"({"scripts":{"dev":"vite"}})";
constexpr const char* START_NODE = R"({"scripts":{"start":"node server.js"}})";

// Builds the expected addresses through urls_for_port, so the test using it pins the order of the
// ports and not how a port is spelled out as addresses.
std::vector<std::string> urls(std::initializer_list<std::uint16_t> ports) {
  std::vector<std::string> out;
  for (auto p : ports) append_unique(out, urls_for_port(p));
  return out;
}

struct Fixture {
  // Pairs of relative path and content. In the tables {{}} gives an empty list, so that row's
  // project has no files at all.
  std::vector<std::pair<std::string, std::string>> files;
};

TEST(StartRecipe, PackageManagersAndScripts) {
  struct Case {
    const char* name;
    Fixture fx;
    // nullopt and a blank string differ: with nullopt a README start command may be chosen, while
    // a blank one passes over the README and falls through to the manifest's scripts.
    std::optional<std::string> configured;
    std::string command, strategy;
    std::optional<std::string> install;
  };
  // The lock file picks the manager, and both pnpm and bun win over a yarn.lock beside them. A
  // script whose value is not a string is passed over, so dev:1 with a start string gives "npm run
  // start". The install command needs only the manifest's presence: the row with a trailing comma,
  // which strict JSON rejects, still expects "npm install".
  std::vector<Case> cases = {
      {"npm dev", {{{"package.json", DEV_VITE}}}, std::nullopt, "npm run dev", "package-json:dev", "npm install"},
      {"yarn has no run",
       {{{"package.json", DEV_VITE}, {"yarn.lock", ""}}},
       std::nullopt,
       "yarn dev",
       "package-json:dev",
       "yarn install"},
      {"pnpm beats yarn",
       {{{"package.json", DEV_VITE}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}}},
       std::nullopt,
       "pnpm run dev",
       "package-json:dev",
       "pnpm install"},
      {"bun beats yarn",
       {{{"package.json", DEV_VITE}, {"yarn.lock", ""}, {"bun.lockb", ""}}},
       std::nullopt,
       "bun run dev",
       "package-json:dev",
       "bun install"},
      {"bun.lock",
       {{{"package.json", START_NODE}, {"bun.lock", ""}}},
       std::nullopt,
       "bun run start",
       "package-json:start",
       "bun install"},
      {"dev is a number, start is used",
       {{{"package.json", R"({"scripts":{"dev":1,"start":"node s.js"}})"}}},
       std::nullopt,
       "npm run start",
       "package-json:start",
       "npm install"},
      {"preview only",
       {{{"package.json", R"({"scripts":{"preview":"vite preview"}})"}}},
       std::nullopt,
       "npm run preview",
       "package-json:preview",
       "npm install"},
      {"configured trimmed",
       {{{"web/package.json", DEV_VITE}}},
       "  PORT=3000 npm run dev \t",
       "PORT=3000 npm run dev",
       "configured",
       "npm install"},
      {"configured without manifest",
       {{}},
       "python -m http.server 8000",
       "python -m http.server 8000",
       "configured",
       std::nullopt},
      {"blank configured skips the README command",
       {{{"package.json", DEV_VITE}, {"README.md", "Quick start\n```\nyarn dev\n```\n"}}},
       " ",
       "npm run dev",
       "package-json:dev",
       "npm install"},
      {"README start and install",
       {{{"package.json", DEV_VITE}, {"README.md", "Quick start\n```\npnpm install\npnpm run dev\n```\n"}}},
       std::nullopt,
       "pnpm run dev",
       "readme:quick-start",
       "pnpm install"},
      {"README install without manifest",
       {{{"README.md", "Quick start\n```\nnpm install\nnpm run serve\n```\n"}}},
       std::nullopt,
       "npm run serve",
       "readme:quick-start",
       "npm install"},
      {"trailing comma manifest still installs",
       {{{"package.json", R"({"scripts":{"dev":"vite"},})"}}},
       "npm run dev",
       "npm run dev",
       "configured",
       "npm install"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so a lock file or README from one row cannot change the next.
    TempDir dir;
    for (auto& [rel, content] : c.fx.files) dir.write(rel, content);
    auto r = resolve_project_start_recipe_from_directory(dir.path(), c.configured);
    // Stops the whole test on an empty result, because the lines below dereference it.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->recipe.command, c.command) << c.name;
    EXPECT_EQ(r->recipe.strategy, c.strategy) << c.name;
    EXPECT_EQ(r->install_command, c.install) << c.name;
  }
}

TEST(StartRecipe, NothingStartable) {
  struct Case {
    const char* name;
    Fixture fx;
    std::optional<std::string> configured;
  };
  // Rows where the resolver must return an empty optional. A README line that chains a second
  // command with && is dropped whole; it is not cut down to its "npm run dev" part.
  std::vector<Case> cases = {
      {"empty directory", {{}}, std::nullopt},
      {"dev is null", {{{"package.json", R"({"scripts":{"dev":null}})"}}}, std::nullopt},
      {"blank configured, no script", {{{"package.json", R"({"scripts":{}})"}}}, "   "},
      {"README start line rejected by the grammar",
       {{{"README.md", "Quick start\n```\nnpm run dev && rm -rf /\n```\n"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (auto& [rel, content] : c.fx.files) dir.write(rel, content);
    EXPECT_FALSE(resolve_project_start_recipe_from_directory(dir.path(), c.configured)) << c.name;
  }
}

TEST(StartRecipe, PackageRootChoice) {
  struct Case {
    const char* name;
    Fixture fx;
    std::string root;  // relative; "" is the project itself
  };
  // Order of preference: a README directory that has a start script, the project itself, fixed
  // places such as frontend before app, then a walk. The walk accepts a/b/c but not a/b/c/d, and
  // passes over build and dependency folders; with nothing found, the project directory is the
  // root.
  std::vector<Case> cases = {
      {"README directory wins over frontend",
       {{{"README.md", "Quick start\n```\ncd web\n```\n"},
         {"web/package.json", DEV_VITE},
         {"frontend/package.json", DEV_VITE}}},
       "web"},
      {"README directory without script is ignored",
       {{{"README.md", "Quick start\n```\ncd web\n```\n"},
         {"web/package.json", R"({"scripts":{}})"},
         {"frontend/package.json", DEV_VITE}}},
       "frontend"},
      {"project itself first", {{{"package.json", DEV_VITE}, {"frontend/package.json", DEV_VITE}}}, ""},
      {"frontend before app", {{{"app/package.json", DEV_VITE}, {"frontend/package.json", DEV_VITE}}}, "frontend"},
      {"nested fixed candidate", {{{"project/frontend/package.json", DEV_VITE}}}, "project/frontend"},
      {"walk finds packages/web", {{{"packages/web/package.json", DEV_VITE}}}, "packages/web"},
      {"walk depth three", {{{"a/b/c/package.json", DEV_VITE}}}, "a/b/c"},
      {"walk skips four levels and build folders",
       {{{"a/b/c/d/package.json", DEV_VITE},
         {"node_modules/x/package.json", DEV_VITE},
         {"dist/package.json", DEV_VITE},
         {".next/package.json", DEV_VITE},
         {".git/package.json", DEV_VITE}}},
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (auto& [rel, content] : c.fx.files) dir.write(rel, content);
    // A configured command yields a recipe even when no startable manifest is found, which the
    // last row needs in order to check its root.
    auto r = resolve_project_start_recipe_from_directory(dir.path(), std::string("true"));
    ASSERT_TRUE(r) << c.name;
    // The empty root is handled apart because joining an empty path in std::filesystem adds a
    // trailing separator, and the result compares unequal to the plain path.
    EXPECT_EQ(r->working_directory, c.root.empty() ? dir.path() : dir / c.root) << c.name;
  }
}

TEST(StartRecipe, WalkNeverFollowsLinksNorTakesTheRoot) {
  TempDir outside, dir;
  outside.write("package.json", DEV_VITE);
  fs::create_directory_symlink(outside.path(), dir / "linked");
  dir.write("package.json", DEV_VITE);
  std::vector<fs::path> found;
  collect_startable_package_roots(dir.path(), dir.path(), 0, found);
  // Two manifests are in reach, the starting directory's own and the one behind the link, and
  // neither may be reported.
  EXPECT_TRUE(found.empty());
  // A named pipe among the entries must not disturb the walk; opening one for reading can block
  // until a writer appears.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  dir.write("x/package.json", DEV_VITE);
  collect_startable_package_roots(dir.path(), dir.path(), 0, found);
  EXPECT_EQ(found, std::vector<fs::path>{dir / "x"});
}

TEST(StartRecipe, CandidateOrderBundlerThenReadmeThenInferred) {
  TempDir dir;
  dir.write("package.json", DEV_VITE);
  dir.write("vite.config.ts", "export default { plugins: [] }");
  // The .ts config beside it names no port, so 3000 and 4000 can only come from here, server
  // before preview.
  dir.write("vite.config.js", "export default {\n  server: { port: 3000 },\n  preview: { port: 4000 }\n}");
  dir.write("README.md",
            "Open http://localhost:5174 or the demo at https://demo.example.com and http://192.168.1.5:80\n"
            "![badge](https://img.shields.io/x)\n");
  auto r = resolve_project_start_recipe_from_directory(dir.path(), std::nullopt);
  ASSERT_TRUE(r);
  std::vector<std::string> want = urls({3000, 4000});
  // The README address is expected exactly as written, after the config ports and before the
  // inferred 5173.
  want.push_back("http://localhost:5174");
  append_unique(want, urls({5173}));
  EXPECT_EQ(r->recipe.preview_candidates, want) << "non-loopback README addresses are never probed";
  EXPECT_EQ(extract_readme_runtime_hints(dir.path())->preview_urls.size(), 3u) << "the hints keep them";
}

TEST(StartRecipe, LoopbackFilter) {
  struct Case {
    const char* url;
    bool loopback;
  };
  // The host is compared as a whole and without regard to case, so localhost.evil.com fails
  // although it begins with localhost. All of 127.x.x.x counts, including the short form 127.1.
  std::vector<Case> cases = {
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3000/x", true},
      {"https://127.0.0.1", true},
      {"http://127.1.2.3:80", true},
      {"http://127.1:5173", true},
      {"http://0.0.0.0:8080", true},
      {"http://[::1]:5173/", true},
      {"http://example.com", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"ftp://localhost", false},
      {"ws://localhost:3000", false},
      // User info holding a second "@" is no address to probe.
      {"http://user@evil.com:1@localhost:3", false},
      {"http://user@localhost:3", true},
      {"http://10.0.0.1", false},
      {"not a url", false},
      {"http://[::2]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_preview_url(c.url), c.loopback) << c.url;
  }
}

TEST(StartRecipe, ConfigPortParsing) {
  struct Case {
    const char* name;
    std::string text;
    const char* section;
    std::optional<std::uint16_t> port;
  };
  std::string pad(230, ' ');
  // The 240 bytes are counted from the start of the section name. In the cut row, 9 bytes of
  // "server: {", 222 spaces and 6 of "port: " make 237, so three digits fit and 31234 reads as
  // 312. A port above 65535 gives nothing, while 0 is returned as 0. The search also matches
  // inside clientPort, so 443 comes before 5000.
  std::vector<Case> cases = {
      {"plain", "server: { port: 3000 }", "server", 3000},
      {"case-insensitive key", "SERVER: { PORT: 3001 }", "server", 3001},
      {"space before colon is no key", "server : { port: 3000 }", "server", std::nullopt},
      {"env expression then fallback", "server: { port: Number(process.env.PORT_X) || 8080 }", "server", 8080},
      {"clientPort first", "server: { hmr: { clientPort: 443 }, port: 5000 }", "server", 443},
      {"too large", "server: { port: 70000 }", "server", std::nullopt},
      {"zero", "preview: { port: 0 }", "preview", 0},
      {"leading zeros", "preview: { port: 0080 }", "preview", 80},
      {"digits beyond the window", "server:" + pad + "port: 3000", "server", std::nullopt},
      {"digits cut at the window", "server: {" + std::string(222, ' ') + "port: 31234", "server", 312},
      {"window ends before a split character",
       "server: {" + std::string(225, ' ') +
           "port:\xE4\xB8\xAD"
           "1",
       "server", std::nullopt},
      {"no port", "server: { host: true }", "server", std::nullopt},
  };
  // No environment is passed, so the row with PORT_X has to take its 8080 from the digits in the
  // value.
  for (const auto& c : cases) EXPECT_EQ(parse_port_property_from_config(c.text, c.section), c.port) << c.name;
}

TEST(StartRecipe, StartScriptTest) {
  struct Case {
    const char* text;
    bool yes;
  };
  // Only the key's presence counts here, so a null or numeric script passes, though the resolver
  // finds no command in {"dev":null}. The text must be strict JSON with an object at the top:
  // comments, trailing commas and arrays give false.
  std::vector<Case> cases = {
      {R"({"scripts":{"dev":"vite"}})", true},
      {R"({"scripts":{"start":null}})", true},
      {R"({"scripts":{"preview":3}})", true},
      {R"({"scripts":{}})", false},
      {R"({"scripts":[]})", false},
      {R"([{"scripts":{"dev":"x"}}])", false},
      {R"({"scripts":{"dev":"x"},})", false},
      {"// c\n{\"scripts\":{\"dev\":\"x\"}}", false},
      {R"({"scripts":{"build":"x"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(package_json_has_start_script(c.text), c.yes) << c.text;
}

}  // namespace
}  // namespace halvi::project
