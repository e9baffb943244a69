/*
 * Checks the README parser from both sides: what it picks up and what it must refuse. Most tests
 * feed text through `parse` with a fixed root, so the project directory there is only a path to
 * compare against. The last two use temporary directories, because file kinds and symbolic links
 * need real entries. The tables name or print the failing row, as several rows differ by a single
 * character or word.
 */
#include "project/readme_hints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Containment is judged without the directory having to exist, so "/p/web" counts as inside.
const fs::path ROOT = "/p";

std::optional<ReadmeRuntimeHints> parse(std::string_view text) { return parse_readme_runtime_hints(text, ROOT); }

TEST(ReadmeHints, QuickStartBlockGivesDirectoryInstallAndStart) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<fs::path> dir;
    std::optional<std::string> install, start;
  };
  // Among the less obvious rows, an "npm install" already held sends "yarn install" on to the
  // start test, which takes any yarn argument. In the two-block row, install and start keep their
  // first value while the directory takes the last.
  std::vector<Case> cases = {
      {"heading and fence", "## Quick Start\n```bash\ncd frontend\npnpm install\npnpm run dev\n```\n",
       ROOT / "frontend", "pnpm install", "pnpm run dev"},
      {"chinese heading, CRLF", "## 快速开始\r\n\r\n```\r\nnpm install\r\nnpm run dev\r\n```\r\n", std::nullopt,
       "npm install", "npm run dev"},
      {"BOM before the marker", "\xEF\xBB\xBF# Quick start\n```\nyarn install\nyarn dev\n```", std::nullopt,
       "yarn install", "yarn dev"},
      {"prompt removed", "Quick start\n```\n$ npm install\n> npm run dev -- --port=4000\n```\n", std::nullopt,
       "npm install", "npm run dev -- --port=4000"},
      {"marker far before the fence", "Quick start\n\nsome prose\nmore prose\n```\nbun run dev\n```\n", std::nullopt,
       std::nullopt, "bun run dev"},
      {"yarn install as start when install is held", "Quick start\n```\nnpm install\nyarn install\n```\n", std::nullopt,
       "npm install", "yarn install"},
      {"second block replaces the directory only",
       "Quick start\n```\ncd web\nnpm install\nnpm run dev\n```\n快速开始\n```\ncd app\npnpm install\npnpm run "
       "start\n```\n",
       ROOT / "app", "npm install", "npm run dev"},
      {"absolute cd inside the project", "Quick start\n```\ncd /p/web\nnpm run dev\n```\n", fs::path("/p/web"),
       std::nullopt, "npm run dev"},
  };
  for (const auto& c : cases) {
    auto hints = parse(c.text);
    ASSERT_TRUE(hints) << c.name;
    EXPECT_EQ(hints->working_directory, c.dir) << c.name;
    EXPECT_EQ(hints->install_command, c.install) << c.name;
    EXPECT_EQ(hints->start_command, c.start) << c.name;
  }
}

TEST(ReadmeHints, LinesOutsideTheGrammarOrTheProjectAreNeverCommands) {
  struct Case {
    const char* name;
    std::string block;
  };
  // Most rows fail on a character outside the word grammar, such as "&", ";", "$", "|", ">" or a
  // quote. "sudo npm install" has only plain words and fails on its first word, which is no
  // package manager. "../elsewhere" resolves to "/elsewhere", outside the root.
  std::vector<Case> cases = {
      {"compound install", "npm install && npm run dev"},
      {"compound start", "npm run dev; rm -rf ~"},
      {"sudo", "sudo npm install"},
      {"subshell", "npm run $(whoami)"},
      {"pipe", "yarn dev | tee log"},
      {"redirect", "pnpm run dev > out.txt"},
      {"quote", "npm run 'dev'"},
      {"word starting with =", "npm run =dev"},
      {"npx", "npx vite && npm run dev"},
      {"run without script", "npm run "},
      {"cd outside", "cd ../elsewhere"},
      {"cd absolute outside", "cd /etc"},
  };
  for (const auto& c : cases) {
    auto hints = parse("Quick start\n```\n" + c.block + "\n```\n");
    // The "cd" rows end here, while a row starting with npm still yields hints, because its
    // package manager is recorded even when the command is refused.
    if (!hints) continue;  // nothing found at all: also right
    EXPECT_FALSE(hints->install_command) << c.name;
    EXPECT_FALSE(hints->start_command) << c.name;
    EXPECT_FALSE(hints->working_directory) << c.name;
  }
  // A rejected line does not use up the slot: the next plain line is taken.
  auto hints = parse("Quick start\n```\nnpm install && npm run dev\nnpm install\nnpm run dev\n```\n");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->install_command, "npm install");
  EXPECT_EQ(hints->start_command, "npm run dev");
}

TEST(ReadmeHints, CommandGrammar) {
  struct Case {
    const char* line;
    std::optional<std::string> out;
  };
  // The double blank in the pnpm row becomes one, since the answer is joined again from its words.
  // An ideographic space does not separate words, so its bytes fail the grammar, and tool names
  // are matched in lower case only.
  std::vector<Case> cases = {
      {"npm install", "npm install"},
      {"$ pnpm  install --frozen-lockfile", "pnpm install --frozen-lockfile"},
      {"> yarn dev", "yarn dev"},
      {"bun run dev --host=0.0.0.0", "bun run dev --host=0.0.0.0"},
      {"npm run @scope/app:dev", "npm run @scope/app:dev"},
      {"npm start", std::nullopt},
      {"pnpm dev", std::nullopt},
      {"yarn", std::nullopt},
      {"$ $ npm install", std::nullopt},
      {"npm run dev &", std::nullopt},
      {"npm run dev\u3000x", std::nullopt},
      {"NPM install", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_readme_command(c.line), c.out) << c.line;
}

// The scripts a quick-start block runs, and the package manager the
// README's commands use, wherever they are written.
TEST(ReadmeHints, ScriptsAndPackageManagerOfTheCommands) {
  struct Case {
    const char* line;
    std::optional<std::string> script;
  };
  // Without "run", npm accepts only "start", so "npm test" gives none. "install" and "add" are the
  // tools' own commands, and the dot in "index.ts" marks a file for bun.
  std::vector<Case> cases = {
      {"npm start", "start"},          {"$ pnpm dev", "dev"},
      {"yarn run dev:web", "dev:web"}, {"bun run dev", "dev"},
      {"npm test", std::nullopt},      {"pnpm install", std::nullopt},
      {"yarn add vite", std::nullopt}, {"bun index.ts", std::nullopt},
      {"npm run", std::nullopt},       {"npm run dev && rm -rf /", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readme_script_name(c.line), c.script) << c.line;

  // "npm i" adds no script, and the other two keep the order of the block.
  auto hints = parse("## Quick start\n```\nnpm i\nnpm start\nnpm run dev\n```\n");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->quick_start_scripts, (std::vector<std::string>{"start", "dev"}));

  struct Manager {
    const char* readme;
    std::optional<std::string> manager;
  };
  // The global install of pnpm is passed over, so the second span decides. "bunx" counts as bun
  // and comes before npm. Names in plain prose are no commands, so the last row finds nothing.
  std::vector<Manager> managers = {
      {"Install with `npm i -g pnpm`, then `pnpm install`.\n", "pnpm"},
      {"```sh\n$ yarn\n```\n", "yarn"},
      {"Run `bunx vite` or `npm run dev`.\n", "bun"},
      {"We like npm and bun.\n", std::nullopt},
  };
  for (const auto& m : managers) {
    auto h = parse(m.readme);
    EXPECT_EQ(h ? h->package_manager : std::nullopt, m.manager) << m.readme;
  }
}

TEST(ReadmeHints, BlockWithoutMarkerAndMarkerLinesGoOnlyToTheScan) {
  // No quick-start line precedes the fence, so the block is never armed and "cd" and the commands
  // are not taken.
  auto hints = parse("```\ncd frontend\npnpm install\npnpm run dev --port 3000\n```\n");
  ASSERT_TRUE(hints);
  EXPECT_FALSE(hints->working_directory);
  EXPECT_FALSE(hints->install_command);
  EXPECT_FALSE(hints->start_command);
  EXPECT_EQ(hints->ports, std::vector<std::uint16_t>{3000}) << "the block's lines still go through the scan";
  // The heading's own address and port are left out; the next line, with no fence between, is
  // ordinary prose and is scanned.
  hints = parse("## Quick Start at http://localhost:3000 port `4000`\nsee http://127.0.0.1:5000\n");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->preview_urls, std::vector<std::string>{"http://127.0.0.1:5000"});
  EXPECT_TRUE(hints->ports.empty());
}

TEST(ReadmeHints, AddressesAreTrimmedAndDeduplicated) {
  // In the second line the http address is found first and the https one before it is passed over;
  // the fourth line shows the same. The third line has no http address, so its https one is taken,
  // ending at the closing bracket.
  auto hints = parse(
      "Open http://localhost:5173.\n"
      "[docs](https://example.com/docs) and <http://127.0.0.1:8080/>\n"
      "[link](https://example.com/guide).\n"
      "https://secure.example.com then http://plain.example.com\n"
      "again http://localhost:5173 and `http://localhost:3000`\n");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->preview_urls,
            (std::vector<std::string>{"http://localhost:5173", "http://127.0.0.1:8080/", "https://example.com/guide",
                                      "http://plain.example.com", "http://localhost:3000"}));
}

TEST(ReadmeHints, PortsAndNotes) {
  auto hints = parse(
      "- 前端开发端口：`5173`\n"
      "Port: 3000\n"
      "PORT=3001\n"
      "It supports `8080` out of the box\n"
      "浏览器访问 `+4000`\n"
      "port `99999` --port=7000\n"
      "Backend: 未启用\n"
      "- database: 暂未启用\n"
      "Backend: 未启用\n"
      "backend: enabled\n");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->ports, (std::vector<std::uint16_t>{5173, 3001, 8080, 4000, 7000}));
  // The backend note appears twice because notes are kept per line, and "enabled" adds none.
  EXPECT_EQ(hints->notes,
            (std::vector<std::string>{"README 标记后端未启用", "README 标记数据库未启用", "README 标记后端未启用"}));
  EXPECT_FALSE(parse("Just prose about the project.\nNothing else.\n"));
}

TEST(ReadmeHints, ReadsOnlyRegularReadmeFiles) {
  TempDir dir;
  EXPECT_FALSE(readme_path(dir.path()));
  EXPECT_FALSE(extract_readme_runtime_hints(dir.path()));

  // Both spellings are present, which needs a file system that tells case apart; "Readme.md" wins
  // because it is tried first.
  dir.write("readme.md", "Quick start\n```\nnpm run dev\n```\n");
  dir.write("Readme.md", "Quick start\n```\nyarn dev\n```\n");
  EXPECT_EQ(readme_path(dir.path()), dir / "Readme.md");
  EXPECT_EQ(extract_readme_runtime_hints(dir.path())->start_command, "yarn dev");

  // A FIFO or a directory under the name never blocks and counts as no README.
  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir / "README.md").c_str(), 0600), 0);
  // The path lookup only needs readable metadata, so it accepts the FIFO; the refusal comes from
  // the read.
  EXPECT_TRUE(readme_path(fifo_dir.path()));
  EXPECT_FALSE(extract_readme_runtime_hints(fifo_dir.path()));
  TempDir dir_dir;
  dir_dir.mkdir("README.md");
  EXPECT_FALSE(extract_readme_runtime_hints(dir_dir.path()));

  TempDir bad;
  // One invalid UTF-8 byte discards the whole file, including the valid lines before it.
  bad.write("README.md", "Quick start\n```\nnpm run dev \xFF\n```\n");
  EXPECT_FALSE(extract_readme_runtime_hints(bad.path()));
}

TEST(ReadmeHints, QuickStartDirectoryThroughALinkOutsideIsRefused) {
  TempDir outside, project;
  // The link lies inside the project by name, but its target does not, so only resolving it
  // reveals the difference.
  fs::create_directory_symlink(outside.path(), project / "escape");
  project.mkdir("web");
  auto hints = parse_readme_runtime_hints("Quick start\n```\ncd escape\ncd web\nnpm run dev\n```\n", project.path());
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->working_directory, project / "web");
  // The start command keeps `hints` filled, so the missing directory can be checked on its own.
  hints = parse_readme_runtime_hints("Quick start\n```\ncd escape\nnpm run dev\n```\n", project.path());
  EXPECT_FALSE(hints->working_directory);
}

}  // namespace
}  // namespace halvi::project
