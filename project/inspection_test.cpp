#include "project/inspection.hpp"

#include <gtest/gtest.h>

#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

ResolvedProjectStartRecipe recipe_at(const fs::path& wd, std::vector<std::string> candidates = {}) {
  return {{"npm run dev", "package-json:dev", std::move(candidates)}, wd, "npm install"};
}

ProjectRuntimeInspection summary_only(std::string label) {
  ProjectRuntimeInspection in;
  in.working_directory_label = std::move(label);
  in.environment_summary = "S";
  return in;
}

TEST(Inspection, PortsFromCandidatesAndReadme) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::uint16_t> readme_ports;
    std::vector<std::uint16_t> want;
  };
  std::vector<Case> cases = {
      {"generic port after a known one stops",
       {"http://127.0.0.1:5174", "http://localhost:5174", "http://127.0.0.1:3000", "http://127.0.0.1:9000"},
       {},
       {5174}},
      {"two generic ports", {"http://127.0.0.1:3000", "http://127.0.0.1:5173"}, {}, {3000}},
      {"single generic", {"http://127.0.0.1:5173"}, {}, {5173}},
      {"README port after the candidate", {"http://127.0.0.1:5174"}, {3000}, {5174, 3000}},
      {"default ports and junk", {"not a url", "http://localhost/app", "https://localhost"}, {}, {80, 443}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::optional<ReadmeRuntimeHints> hints;
    if (!c.readme_ports.empty()) {
      hints.emplace();
      hints->ports = c.readme_ports;
    }
    EXPECT_EQ(inspect_project_runtime(dir.path(), recipe_at(dir.path(), c.candidates), hints).ports, c.want) << c.name;
  }
}

TEST(Inspection, EnvironmentFilesAndSummary) {
  {
    TempDir dir;
    auto in = inspect_project_runtime(dir.path(), recipe_at(dir.path()), std::nullopt);
    EXPECT_EQ(in.working_directory_label, ".");
    EXPECT_FALSE(in.node_modules_ready);
    EXPECT_EQ(in.environment_summary,
              "未发现 node_modules，首次启动前可能需要先安装依赖；未发现环境文件，项目可能不需要额外配置");
  }
  {
    TempDir dir;
    dir.write(".env", "A=1");
    dir.write("web/.env", "A=1");
    dir.write("web/.env.example", "A=");
    dir.mkdir("web/node_modules");
    ReadmeRuntimeHints hints;
    hints.notes = {"README 标记后端未启用", "README 标记数据库未启用"};
    auto in = inspect_project_runtime(dir.path(), recipe_at(dir / "web"), hints);
    EXPECT_EQ(in.working_directory_label, "web");
    EXPECT_EQ(in.env_files, (std::vector<std::string>{"web/.env", ".env"}));
    EXPECT_EQ(in.env_templates, std::vector<std::string>{"web/.env.example"});
    EXPECT_TRUE(in.node_modules_ready);
    EXPECT_EQ(
        in.environment_summary,
        "已检测到 node_modules；已检测到环境文件 web/.env / .env；README 标记后端未启用，README 标记数据库未启用");
    EXPECT_EQ(in.notes, hints.notes);
  }
  {
    TempDir dir;
    dir.write(".env.example", "");
    // The same directory written differently is searched once.
    auto in = inspect_project_runtime(dir.path(), recipe_at(dir.path() / "." / ""), std::nullopt);
    EXPECT_EQ(in.env_templates, std::vector<std::string>{".env.example"});
    EXPECT_EQ(
        in.environment_summary,
        "未发现 node_modules，首次启动前可能需要先安装依赖；检测到示例环境文件 .env.example，但还没找到实际环境文件");
  }
}

TEST(Inspection, TextBuilders) {
  EXPECT_EQ(path_label("/p", "/p"), ".");
  EXPECT_EQ(path_label("/p", "/p/web/.env"), "web/.env");
  EXPECT_EQ(path_label("/p", "/p/a\\b"), "a/b");
  EXPECT_EQ(path_label("/p", "/q/a\\b"), "/q/a\\b");
  EXPECT_EQ(path_label("/p/", "/p/./x"), "x");
  EXPECT_EQ(markdown_list({}, "无"), "- 无");
  EXPECT_EQ(markdown_list({"a", "b"}, "无"), "- a\n- b");
  EXPECT_EQ(port_texts({80, 5173}), (std::vector<std::string>{"80", "5173"}));
  EXPECT_EQ(port_bullet_lines({0, 65535}), (std::vector<std::string>{"- 0", "- 65535"}));

  ProjectRuntimeInspection in = summary_only("web");
  EXPECT_EQ(format_runtime_message("M", in, std::nullopt), "M · 工作目录 web · 端口未识别 · S · 启动说明待生成");
  in.ports = {5173, 3000};
  EXPECT_EQ(format_runtime_message("M", in, "/g.md"), "M · 工作目录 web · 端口 5173, 3000 · S · 已生成启动说明");
}

TEST(Inspection, StartupGuide) {
  ProjectRuntimeInspection in = summary_only(".");
  auto guide = build_startup_guide("/p", recipe_at("/p"), in);
  EXPECT_EQ(guide,
            "# Halvi 项目启动说明\n\n根目录：/p\n实际启动目录：.\n启动命令：`npm run dev`\n启动策略：package-json:dev\n"
            "已登记端口：未识别到固定端口\n环境检查：S\n\n## 推荐启动步骤\n1. 进入 `.`\n2. 执行 `npm run dev`\n"
            "3. 打开可用预览地址\n\n## 预览候选地址\n- 无\n\n## 说明\n"
            "- 这份文件由 Halvi 自动生成，用于项目启动和后续交接。\n"
            "- 如果项目根目录和实际启动目录不同，请以后都以“实际启动目录”为准。\n");
  in.ports = {5173};
  guide = build_startup_guide("/p", recipe_at("/p", {"http://127.0.0.1:5173", "http://localhost:5173"}), in);
  EXPECT_NE(guide.find("已登记端口：5173\n"), std::string::npos);
  EXPECT_NE(guide.find("## 预览候选地址\n- http://127.0.0.1:5173\n- http://localhost:5173\n\n"), std::string::npos);
}

}  // namespace
}  // namespace halvi::project
