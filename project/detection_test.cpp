// How real project shapes are detected: start command, strategy, preview
// candidates and install command, and whose listener counts as the
// project's own preview.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "project/handoff_scripts.hpp"
#include "project/listeners.hpp"
#include "project/preview_candidates.hpp"
#include "project/readme_hints.hpp"
#include "project/runtime_commands.hpp"
#include "project/start_recipe.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using testing::Listener;
using testing::TempDir;

// Keeps the order of the arguments, which is the order of preference a case expects: urls({8848,
// 5173}) puts the port from .env.development ahead of Vite's default. Addresses come from
// urls_for_port, so the cases pin ports and their order, not the way a local address is spelled.
std::vector<std::string> urls(std::initializer_list<std::uint16_t> ports) {
  std::vector<std::string> out;
  for (auto p : ports) append_unique(out, urls_for_port(p));
  return out;
}

// Collects paths only, so it notices files that appear or vanish, not changed content. The
// iterator does not descend into linked directories by default, so a linked folder counts as one
// entry and its target is not listed.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// Names no port, so a port expected beside 5173 in a case that uses it must come from another
// file.
constexpr const char* VITE_DEV = R"({"scripts":{"dev":"vite"},"devDependencies":{"vite":"5"}})";

TEST(Detection, RealProjectShapes) {
  // A complete project that is reached only through symbolic links in one case. Following them
  // would show in the result: the README would turn the command into npm run elsewhere, and the
  // linked package.json would offer a second package root.
  TempDir outside;
  outside.write("package.json", R"({"scripts":{"dev":"node elsewhere.js"}})");
  outside.write("README.md", "Quick start\n```\nnpm run elsewhere\n```\n");
  Listener api;  // someone else's server, on the port the README names
  // With port 0 the README of the first case would name no real server, and the case would prove
  // nothing.
  ASSERT_GT(api.port(), 0);
  // The path is part of the expectation: the candidate must keep /swagger, not shrink to host and
  // port.
  std::string api_url = fmt::format("http://localhost:{}/swagger", api.port());

  // Filled by position, so a new field belongs at the end with a default, as notes has; otherwise
  // the existing cases no longer line up. An empty root means the package root is the project
  // directory itself. A nullopt env_template skips the template check, while a nullopt install
  // would demand that no install command is found.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, fs::path>> links;  // name below the project, target
    std::string root;                                     // package root, relative
    std::string command, strategy;
    std::vector<std::string> candidates;
    std::size_t guessed;
    std::optional<std::string> install;
    std::optional<std::string> env_template;  // .env.example built from the project's .env
    std::vector<std::string> notes = {};
  };
  // Used in a line comment and again in a block comment, which puts more than 600 characters
  // between "server: {" and "port: 4000". A search that looks only a short way past "server" would
  // miss the port and leave 5173 alone.
  std::string long_comment(300, 'x');
  // Several cases are pairs that differ in one detail. Both lock file cases hold bun.lockb and
  // package-lock.json: where the README says npm, npm is used, and where it names no tool, bun is.
  // When adding a case, change one thing against a neighbour, so that a failure points at a single
  // rule.
  std::vector<Case> cases = {
      {"README names its backend API on loopback",
       {{"package.json", VITE_DEV},
        {"README.md", "## Quick start\n```\nnpm install\nnpm run dev\n```\nThe API answers at " + api_url + "\n"}},
       {},
       "",
       "npm run dev",
       "readme:quick-start",
       [&] {
         // The address the README names comes first and Vite's default follows, even though the
         // README only mentions it as the API.
         std::vector<std::string> c = {api_url};
         append_unique(c, urls({5173}));
         return c;
       }(),
       0,
       "npm install",
       std::nullopt},
      {"port only in an environment file",
       {{"package.json", VITE_DEV}, {".env.development", "# dev server\nVITE_PORT=8848\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       urls({8848, 5173}),
       0,
       "npm install",
       std::nullopt},
      {"PORT= in the script",
       {{"package.json", R"({"scripts":{"start":"cross-env PORT=4100 react-scripts start"}})"}},
       {},
       "",
       "npm run start",
       "package-json:start",
       urls({4100, 3000}),
       0,
       "npm install",
       std::nullopt},
      {"port: VITE_PORT through the environment",
       {{"package.json", VITE_DEV},
        {"vite.config.ts",
         "export default defineConfig(({ mode }) => {\n  const env = loadEnv(mode, process.cwd())\n"
         "  return { server: { port: Number(env.VITE_DEV_PORT), host: '0.0.0.0' } }\n})\n"},
        {".env.local", "VITE_DEV_PORT=\"8850\"\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       urls({8850, 5173}),
       0,
       "npm install",
       std::nullopt},
      {"a long comment before port",
       {{"package.json", VITE_DEV},
        {"vite.config.js", "export default {\n  server: {\n    // " + long_comment + "\n    /* " + long_comment +
                               " */\n    port: 4000,\n  },\n}\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       urls({4000, 5173}),
       0,
       "npm install",
       std::nullopt},
      {"vitest and next-themes are neither vite nor next",
       {{"package.json",
         R"({"scripts":{"dev":"node server.js"},"dependencies":{"next-themes":"1"},"devDependencies":{"vitest":"1"}})"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       fallback_preview_candidates(),
       12,
       "npm install",
       std::nullopt},
      {"a global install line is not the project's install",
       {{"package.json", VITE_DEV},
        {"pnpm-lock.yaml", ""},
        {"README.md", "## Quick start\n```bash\nnpm install pnpm -g\npnpm install\npnpm run dev\n```\n"}},
       {},
       "",
       "pnpm run dev",
       "readme:quick-start",
       urls({5173}),
       0,
       "pnpm install",
       std::nullopt},
      {"a package root linked out of the project",
       {{"app/package.json", R"({"scripts":{"dev":"node app.js"}})"}},
       {{"web", outside.path()}, {"README.md", outside / "README.md"}},
       "app",
       "npm run dev",
       "package-json:dev",
       fallback_preview_candidates(),
       12,
       "npm install",
       std::nullopt},
      {"a secret in an environment comment",
       {{"package.json", VITE_DEV},
        {".env", "# token ghp_0123456789abcdef\nAPI_KEY=ghp_0123456789abcdef\n\n# API_URL=x\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       urls({5173}),
       0,
       "npm install",
       "API_KEY=\n\n# API_URL=\n"},
      {"README address in angle brackets",
       {{"package.json", R"({"scripts":{"dev":"node server.js"}})"},
        {"README.md", "Then open <http://localhost:3000/> or [the app](http://127.0.0.1:3001/app).\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev",
       {"http://localhost:3000/", "http://127.0.0.1:3001/app"},
       0,
       "npm install",
       std::nullopt},
      {"serve script",
       {{"package.json", R"({"scripts":{"serve":"vue-cli-service serve","build":"vue-cli-service build"}})"},
        {"yarn.lock", ""}},
       {},
       "",
       "yarn serve",
       "package-json:serve + framework-default:vue-cli",
       urls({8080}),
       0,
       "yarn install",
       std::nullopt},
      {"umi's own default port",
       {{"package.json", R"({"scripts":{"dev":"max dev","build":"max build"},"dependencies":{"umi":"4"}})"},
        {"README.md", "# Admin\n\nA dashboard.\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev + framework-default:umi",
       urls({8000}),
       0,
       "npm install",
       std::nullopt},
      {"Vue CLI with its port in vue.config.js",
       {{"package.json", R"({"scripts":{"serve":"vue-cli-service serve"}})"},
        {"vue.config.js", "module.exports = {\n  devServer: {\n    open: true,\n    port: 8090\n  }\n}\n"}},
       {},
       "",
       "npm run serve",
       "package-json:serve + config:vue.config.js",
       urls({8090, 8080}),
       0,
       "npm install",
       std::nullopt},
      {"the webpack template's config/index.js",
       {{"package.json",
         R"({"scripts":{"dev":"webpack-dev-server --inline --progress --config build/webpack.dev.conf.js",)"
         R"("start":"npm run dev","build":"node build/build.js"}})"},
        {"config/index.js",
         "module.exports = {\n  dev: {\n    // Paths\n    assetsSubDirectory: 'static',\n    proxyTable: {},\n"
         "    host: 'localhost', // can be overwritten by process.env.HOST\n    port: 9528,\n  },\n"
         "  build: { port: 1 }\n}\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev + config:config/index.js",
       urls({9528, 8080}),
       0,
       "npm install",
       std::nullopt},
      {"an Express bin/www with PORT || '3300'",
       {{"package.json", R"({"scripts":{"start":"node ./bin/www"},"dependencies":{"express":"4"}})"},
        {"bin/www",
         "#!/usr/bin/env node\nvar app = require('../app');\n// listen(1) is only a comment\n"
         "var port = normalizePort(process.env.PORT || '3300');\napp.set('port', port);\n"}},
       {},
       "",
       "npm run start",
       "package-json:start + entry-file:bin/www",
       urls({3300}),
       0,
       "npm install",
       std::nullopt},
      {"a server listening on a literal port, run through main",
       {{"package.json", R"({"main":"server.js","scripts":{"dev":"nodemon"}})"},
        {"server.js", "const app = require('express')();\napp.get('/', h);\napp.listen(4400, () => {});\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev + entry-file:server.js",
       urls({4400}),
       0,
       "npm install",
       std::nullopt},
      {"the README's npm start beats a different dev",
       {{"package.json", R"({"scripts":{"dev":"cross-env MOCK=none max dev","start":"cross-env PORT=8001 max dev"}})"},
        {"README.md", "## Quick start\n```bash\nnpm install\nnpm start\n```\nThe mock server starts with it.\n"}},
       {},
       "",
       "npm run start",
       "readme:quick-start",
       urls({8001, 8000}),
       0,
       "npm install",
       std::nullopt},
      {"bun and npm lock files, a README that says npm",
       {{"package.json", VITE_DEV},
        {"bun.lockb", ""},
        {"package-lock.json", "{}"},
        {"README.md", "# App\n\nInstall with `npm i`, then run `npm run dev`.\n"}},
       {},
       "",
       "npm run dev",
       "package-json:dev + readme:package-manager:npm",
       urls({5173}),
       0,
       "npm install",
       std::nullopt},
      {"several lock files and a README that names no tool",
       {{"package.json", VITE_DEV}, {"bun.lockb", ""}, {"package-lock.json", "{}"}, {"README.md", "# App\n"}},
       {},
       "",
       "bun run dev",
       "package-json:dev",
       urls({5173}),
       0,
       "bun install",
       std::nullopt},
      {"a dev script that asks which app to start",
       {{"package.json", R"({"scripts":{"dev":"node scripts/dev.mjs","dev:admin":"node scripts/pick.mjs",)"
                         R"("dev:web":"vite --port 5180","dev:docs":"astro dev"}})"},
        {"scripts/dev.mjs",
         "import prompts from 'prompts'\nconst { app } = await prompts({ type: 'select', name: 'app' })\n"},
        {"scripts/pick.mjs", "import { select } from '@inquirer/prompts'\n"}},
       {},
       "",
       "npm run dev:web",
       "package-json:dev:web",
       urls({5180, 5173}),
       0,
       "npm install",
       std::nullopt,
       {"dev 脚本会在终端里等人选择应用，改用 dev:web，启动 web"}},
  };

  Runtime rt{1, 1};
  TempDir data;
  // All four paths lead to one temporary directory apart from the projects, so whatever is stored
  // through them cannot disturb the comparison of directory entries below.
  App app{"test.app", AppPaths{data.path(), data.path(), data.path(), data.path()}, rt};
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, content] : c.files) dir.write(rel, content);
    for (const auto& [rel, target] : c.links) fs::create_symlink(target, dir / rel);
    // Taken once the files and links are in place and before detection starts, so the comparison
    // at the end covers the resolving step as well as the probe.
    auto before = entries(dir.path());

    // No configured command is given, so the command has to be found in the README or in
    // package.json.
    auto r = resolve_project_start_recipe_from_directory(dir.path(), std::nullopt);
    // A failure here ends the whole test, because the lines below dereference r. The EXPECT checks
    // let the remaining cases run, and c.name tells which one failed.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->working_directory, c.root.empty() ? dir.path() : dir / c.root) << c.name;
    // Scripts are normalised: npm start in a README is expected as npm run start, while yarn gets
    // the short form yarn serve. In the case with an interactive dev script, dev and dev:admin
    // both load a prompt library, so dev:web is expected instead.
    EXPECT_EQ(r->recipe.command, c.command) << c.name;
    // The first part tells where the command came from, and a part after " + " what else decided
    // the result. For example, "package-json:serve + config:vue.config.js" is the serve script
    // with port 8090 read from that file.
    EXPECT_EQ(r->recipe.strategy, c.strategy) << c.name;
    // Order counts: a port set by the project precedes the framework's default, as in 8090 before
    // 8080. Look-alikes must not add ports: listen(1) in a comment and port 1 in the build section
    // are ignored, and vitest and next-themes bring neither Vite's port nor Next's. A README
    // address loses its angle brackets but keeps its host as written.
    EXPECT_EQ(r->recipe.preview_candidates, c.candidates) << c.name;
    // The two cases that end in the fallback list expect 12. A framework's default port expects 0,
    // so it does not count as a guess.
    EXPECT_EQ(r->recipe.guessed_candidates, c.guessed) << c.name;
    // In the README that begins with npm install pnpm -g, that line only installs a tool, so pnpm
    // install is expected.
    EXPECT_EQ(r->install_command, c.install) << c.name;
    // Empty unless a case says otherwise, so a stray note fails too.
    EXPECT_EQ(r->notes, c.notes) << c.name;
    if (c.env_template) {
      // Values are removed and free-text comments dropped, since either may hold a secret. A
      // commented-out assignment keeps its key, so "# API_URL=x" becomes "# API_URL=", and blank
      // lines stay.
      EXPECT_EQ(build_env_example_template(dir / ".env"), c.env_template) << c.name;
    }

    // Nobody's preview is ours: the probe answers idle, and runs nothing.
    auto probed = probe_project_runtime(app, dir.path().string(), std::nullopt);
    // In the first case a candidate address really does answer, because api is listening. The
    // result must still be Idle, as that listener does not work in the project directory.
    EXPECT_EQ(probed.phase, ProjectRuntimePhase::Idle) << c.name << ": " << probed.message.value_or("");
    // Neither resolving nor probing may leave anything behind, such as installed packages or a
    // generated template.
    EXPECT_EQ(entries(dir.path()), before) << c.name;
  }
}

TEST(Detection, WhoseListenerAnswers) {
  TempDir project, elsewhere;
  project.mkdir("web");
  // One listener works in a subfolder of the project, one in an unrelated directory, and one is
  // started without a directory. The subfolder matters: ownership has to cover everything below
  // the project path, not just the path itself.
  Listener mine(project / "web"), theirs(elsewhere.path()), host;
  // One snapshot serves all the checks, so it must be taken after the three listeners are up; a
  // port opened later would not be in it.
  auto listeners = read_tcp_listeners();
  ASSERT_TRUE(listeners);
  EXPECT_EQ(listener_owner(mine.port(), *listeners, project.path()), ListenerOwner::Project);
  EXPECT_EQ(listener_owner(theirs.port(), *listeners, project.path()), ListenerOwner::Foreign);
  EXPECT_EQ(listener_owner(host.port(), *listeners, project.path()), ListenerOwner::Foreign)
      << "this test works outside the project";
  // The same port was Foreign three lines earlier. Only the group id is new, so membership of the
  // group outweighs the working directory.
  EXPECT_EQ(listener_owner(theirs.port(), *listeners, project.path(), theirs.pid()), ListenerOwner::Project)
      << "a member of the run's own group, wherever it works";
  // Unknown is kept apart from Foreign, so a caller can tell a port without a listener from one
  // that somebody else holds.
  EXPECT_EQ(listener_owner(1, *listeners, project.path()), ListenerOwner::Unknown) << "nobody listens there";
  // The pid is passed as a group id, so this relies on the listener leading its own process group.
  // Exactly one port is expected; the other two listeners must not leak in.
  EXPECT_EQ(group_listening_ports(mine.pid(), *listeners), std::vector<std::uint16_t>{mine.port()});
  // A group without listeners gives an empty list.
  EXPECT_TRUE(group_listening_ports(::getpid() + 1000000, *listeners).empty());
}

}  // namespace
}  // namespace halvi::project
