/*
 * Checks the document builders and the environment parser against exact expected text. Builder
 * tests lay out a small project in a temporary directory and leave most optional inputs empty, so
 * the outcome depends on the files written. `section` cuts out one part where the rest of a
 * document does not matter, while short documents are compared whole. The parser test works on
 * strings alone.
 */
#include "project/handoff_documents.hpp"

#include <gtest/gtest.h>

#include "project/handoff_env.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The text between "## heading\n" and the next blank line.
std::string section(const std::string& doc, const std::string& heading) {
  // Searching with the line feed makes the heading match up to its end. A missing heading returns
  // a marker text, so the comparison fails with the heading's name in the message.
  auto at = doc.find(heading + "\n");
  if (at == std::string::npos) return "<missing " + heading + ">";
  at += heading.size() + 1;
  // An empty value gives an empty string, because the blank line then starts right at `at`. In the
  // last section no blank line is found; the length becomes very large and `substr` stops at the
  // end of the document.
  return doc.substr(at, doc.find("\n\n", at) - at);
}

TEST(HandoffDocuments, ProjectNameAndSummaryComeFromTheReadme) {
  struct Case {
    std::string readme;
    std::string name;
    std::string summary;
  };
  // Has to match the fallback sentence in `readme_intro` character for character.
  const std::string no_summary = "README 里暂时没有一句话简介，建议后续补一句“这个项目是做什么的”";
  // In order: text inside a fence counts as the summary; a bare "###" gives an empty name; "* "
  // does not mark a skipped item; "-" and "---" lack the "- " prefix and are taken; carriage
  // returns and indentation are trimmed and the summary may precede the heading; headings and
  // items alone leave no summary; a README with invalid UTF-8 is ignored, so the directory name
  // appears.
  std::vector<Case> cases = {
      {"# 接手说明\n```bash\nnpm install\n```\n", "接手说明", "npm install"},
      {"###\n\nText\n", "", "Text"},
      {"# T\n* star item\n", "T", "* star item"},
      {"# T\n- dash item\n-\n", "T", "-"},
      {"# T\n---\n", "T", "---"},
      {"\r\n  Intro first  \r\n## Later title\r\n", "Later title", "Intro first"},
      {"# Only\n## Sub\n- item\n", "Only", no_summary},
      {std::string("# bad \xff\n"), "demo", no_summary},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto project = dir.mkdir("demo");
    dir.write("demo/README.md", c.readme);
    auto doc = build_handoff_product_design(project, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(section(doc, "## 项目名称"), c.name) << c.readme;
    EXPECT_EQ(section(doc, "## 项目一句话说明"), c.summary) << c.readme;
  }
}

TEST(HandoffDocuments, NameFallsBackToTheDirectory) {
  TempDir dir;
  auto project = dir.mkdir("shop");
  // The appended "" produces a trailing separator. That path and the one ending in "." must still
  // give "shop", while the root and ".." have no usable name and get the general fallback.
  for (const auto& [path, name] : std::vector<std::pair<fs::path, std::string>>{{project, "shop"},
                                                                                {project / "", "shop"},
                                                                                {project / ".", "shop"},
                                                                                {"/", "当前项目"},
                                                                                {project / "..", "当前项目"}}) {
    auto doc = build_handoff_product_design(path, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(section(doc, "## 项目名称"), name) << path;
  }
}

TEST(HandoffDocuments, CodeMapAndProductForm) {
  TempDir dir;
  dir.mkdir("project/frontend");
  dir.mkdir("web");
  // The label "portal" must not appear in the result, because two candidate directories exist.
  // They come back in table order.
  auto map = collect_project_code_map(dir.path(), "portal");
  EXPECT_EQ(map.frontend, (Lines{"project/frontend", "web"}));
  ProjectRuntimeInspection inspection;
  inspection.working_directory_label = "portal";
  auto doc = build_handoff_product_design(dir.path(), std::nullopt, inspection, std::nullopt);
  EXPECT_NE(doc.find("- 前端目录：project/frontend / web\n- 后端目录：未识别\n"), std::string::npos) << doc;
  EXPECT_EQ(section(doc, "## 当前产品形态"), "这是一个以前端/演示为主的项目，当前重点是先把预览入口跑起来。");

  TempDir other;
  // A plain file is enough to count as a frontend entry, since the lookup tests existence and not
  // the kind of entry.
  other.write("app", "a plain file");
  other.mkdir("server");
  EXPECT_EQ(collect_project_code_map(other.path(), std::nullopt), (ProjectCodeMap{{"app"}, {"server"}, {}}));
  TempDir only_label;
  // With no candidates the label steps in, but "." adds nothing.
  EXPECT_EQ(collect_project_code_map(only_label.path(), "portal").frontend, Lines{"portal"});
  EXPECT_EQ(collect_project_code_map(only_label.path(), ".").frontend, Lines{});
  EXPECT_EQ(section(build_handoff_product_design(only_label.path(), std::nullopt, std::nullopt, std::nullopt),
                    "## 当前产品形态"),
            "当前项目结构还不够明确，建议先人工补一段项目介绍。");
}

TEST(HandoffDocuments, StartGuideListsKeysOfTheFirstFileThatHasThem) {
  TempDir dir;
  // This file holds no key, so the search has to move on to `web/.env`. The second A there checks
  // that repeats are kept and that no value reaches the guide.
  dir.write(".env", "# only a comment\n\n");
  dir.write("web/.env", "A=1\nB=2\nA=3\n");
  ProjectRuntimeInspection inspection;
  inspection.env_files = {".env", "web/.env"};
  auto doc = build_handoff_start_and_env_guide(dir.path(), std::nullopt, inspection);
  EXPECT_EQ(doc,
            "# 启动说明\n\n当前还没有识别到可直接启动的命令，请先补充 README 或项目配置。\n\n"
            "## 环境变量说明\n\n"
            "### 实际环境文件\n- .env\n- web/.env\n\n"
            "### 模板环境文件\n- 未发现模板环境文件\n\n"
            "### 已识别环境变量键名\n- A\n- B\n- A\n");
  // Without an inspection the heading differs and no environment section follows.
  EXPECT_EQ(build_handoff_start_and_env_guide(dir.path(), std::nullopt, std::nullopt),
            "# 启动与环境\n\n当前还没有识别到启动目录，暂时无法整理启动与环境说明。\n");
}

TEST(HandoffDocuments, ServiceNotes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    Lines notes;
    Lines expected;
  };
  // The first case lets the README note override an existing database file. The second checks that
  // letter case is ignored and that only the first matching compose file is named. "mongodb"
  // contains no keyword, so the third falls back. The last shows that an unrelated README note
  // changes nothing and fixes the order: database file, schema, compose file.
  std::vector<Case> cases = {
      {{{"db.sqlite", ""}}, {"README 标记数据库未启用"}, {"README 标记数据库未启用，当前交付包不包含数据库初始化步骤"}},
      {{{"docker-compose.yml", "image: POSTGRES"}, {"compose.yaml", "redis"}},
       {},
       {"检测到 docker-compose.yml，项目可能依赖容器化数据库或缓存服务"}},
      {{{"compose.yml", "mongodb"}}, {}, {"未识别到明确的数据库初始化线索，请人工确认是否存在数据库依赖"}},
      {{{"database.db", ""}, {"prisma/schema.prisma", ""}, {"compose.yaml", "mysql"}},
       {"README 标记后端未启用"},
       {"检测到本地数据库文件：database.db", "检测到 Prisma schema，接手同事可能需要执行数据库初始化或迁移",
        "检测到 compose.yaml，项目可能依赖容器化数据库或缓存服务"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    ReadmeRuntimeHints hints;
    hints.notes = c.notes;
    auto doc = build_handoff_ports_guide(dir.path(), std::nullopt, std::nullopt, hints);
    std::string expected;
    for (const auto& line : c.expected) expected += "- " + line + "\n";
    // The service notes are the last section, so the end of the document can be compared directly.
    // This also catches an extra note after the expected ones.
    EXPECT_TRUE(doc.ends_with("## 服务与依赖说明\n" + expected)) << doc;
    EXPECT_TRUE(doc.starts_with(
        "# 端口与服务\n\n## 已登记端口\n- 未识别到固定端口\n\n## 预览入口候选\n- 未识别到预览入口\n\n"));
  }
}

TEST(HandoffDocuments, MissingGuide) {
  EXPECT_EQ(build_handoff_missing_guide({}),
            "# 待完善项\n\n- 当前没有必须补充的项目，可以直接把项目目录和交付文件夹一起交给同事。\n");
  EXPECT_EQ(build_handoff_missing_guide({"a", "b"}), "# 待完善项\n\n- a\n- b\n");
}

TEST(HandoffEnv, KeysAndLinesNeverCarryValues) {
  // The CERT value opens a quote that closes only on the `end"` line. The line between them looks
  // like an assignment but belongs to the value.
  auto lines = parse_env_lines(
      "APP_NAME=shop\r\n"
      "  # a comment = with an equals sign\n"
      "\t# TOKEN=abc\n"
      "   \n"
      "export PORT=3000\n"
      "=orphan\n"
      "DEBUG\n"
      "not a key=value\n"
      "CERT=\"line one\n"
      "SECRET_SECOND_LINE=oops\n"
      "end\"\n"
      "ONE_LINE='quoted'\n"
      "LAST=x");
  using K = EnvLine::Kind;
  // The orphan value, DEBUG and "not a key" leave no entry: the name is empty, the equals sign is
  // missing, or the name contains blanks. The first comment stays a plain comment for the same
  // reason, as "a comment" is no variable name.
  EXPECT_EQ(lines, (std::vector<EnvLine>{{K::Assignment, "APP_NAME"},
                                         {K::Comment, "  # a comment = with an equals sign"},
                                         {K::CommentedAssignment, "\t# TOKEN="},
                                         {K::Blank, ""},
                                         {K::Assignment, "export PORT"},
                                         {K::Assignment, "CERT"},
                                         {K::Assignment, "ONE_LINE"},
                                         {K::Assignment, "LAST"}}));
  // B is commented out and therefore not collected, while both A entries remain.
  EXPECT_EQ(collect_env_keys("A=1\n# B=2\nA=3\n"), (Lines{"A", "A"}));
  EXPECT_EQ(parse_env_lines(""), std::vector<EnvLine>{});
}

}  // namespace
}  // namespace halvi::project
