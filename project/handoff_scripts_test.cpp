#include "project/handoff_scripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project/snapshot.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {

using testing::TempDir;

ResolvedProjectStartRecipe recipe(std::string command, std::optional<std::string> install) {
  return {{std::move(command), "configured", {}}, "/p", std::move(install)};
}

ProjectRuntimeInspection inspection(std::string label, std::vector<std::uint16_t> ports) {
  ProjectRuntimeInspection i;
  i.working_directory_label = std::move(label);
  i.ports = std::move(ports);
  return i;
}

TEST(HandoffScripts, StartScriptShapes) {
  EXPECT_EQ(build_handoff_start_script(std::nullopt, inspection("web", {3000})),
            "#!/bin/sh\n\necho \"Halvi：当前项目还没有识别到启动命令，请先查看 ../00-移交总览.md\" \n");
  EXPECT_EQ(build_handoff_start_script(recipe("pnpm run dev", std::nullopt), std::nullopt),
            "#!/bin/sh\nset -e\n\nROOT_DIR=\"$(cd \"$(dirname \"$0\")/../..\" && pwd)\"\n"
            "cd \"$ROOT_DIR\"/'.'\n"
            "echo '[Halvi] 启动项目：pnpm run dev'\n"
            "exec pnpm run dev\n");
}

TEST(HandoffScripts, CheckScriptReportsPortsAndCommand) {
  auto script =
      build_handoff_check_script(recipe("FOO=\"a b\" npm start", std::nullopt), inspection("web", {5173, 8080}));
  EXPECT_NE(script.find("\nTARGET_DIR=\"$ROOT_DIR\"/'web'\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with(
      "echo '[Halvi] 预计启动命令：FOO=\"a b\" npm start'\necho \"[Halvi] 已登记端口：5173, 8080\"\n"));
  auto bare = build_handoff_check_script(std::nullopt, std::nullopt);
  EXPECT_NE(bare.find("\nTARGET_DIR=\"$ROOT_DIR\"/'.'\n"), std::string::npos);
  EXPECT_TRUE(bare.ends_with("echo '[Halvi] 预计启动命令：未识别'\necho \"[Halvi] 已登记端口：未识别\"\n"));
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 24);
}

// What the shell makes of a quoted word is exactly the text.
TEST(HandoffScripts, SingleQuotingSurvivesTheShell) {
  TempDir dir;
  const std::string nasty = "it's $(touch pwned) `touch pwned` \"$HOME\" \\ \n done";
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    auto ran =
        run_captured(dir.path(), {shell, "-c", "printf '%s' " + shell_single_quote(nasty)}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, nasty) << shell;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(HandoffScripts, EnvironmentTemplateKeepsNamesOnly) {
  TempDir dir;
  struct Case {
    std::string file;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {"APP_NAME=shop\n  # indented comment\n\nexport PORT=3000\n=orphan\nDEBUG\n", "APP_NAME=\n\nexport PORT=\n"},
      {"# deploy token ghp_16C7e42F292c6912E7710c838347Ae178B4a\nTOKEN=x\n", "TOKEN=\n"},
      {"   \r\nA=1\r\n", "\nA=\n"},
      {"", "\n"},
      {"A=1", "A=\n"},
      {"# KEY=secret\nKEY=\"multi\nstill secret\n\"\nNEXT=x\n", "# KEY=\nKEY=\nNEXT=\n"},
      {std::string("A=\xff\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = dir.write(".env", c.file);
    EXPECT_EQ(build_env_example_template(path), c.expected) << c.file;
  }
  EXPECT_EQ(build_env_example_template(dir / "missing"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(build_env_example_template(dir / "fifo"), std::nullopt);
}

}  // namespace
}  // namespace halvi::project
