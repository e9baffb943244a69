#include "project/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "platform/testing/test_loop.hpp"
#include "project/handoff_commands.hpp"
#include "project/snapshot.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::TempDir;

const fs::path FIXTURES = fs::path(HALVI_SOURCE_DIR) / "project" / "testdata" / "handoff";
const std::string FOLDER = "交付文件";

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// Every regular file below `dir`, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = file_text(e.path());
  return files;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Handoff : ::testing::Test {
  TempDir tmp;

  fs::path copy_fixture(const std::string& name) {
    auto dest = tmp / name;
    fs::copy(FIXTURES / "projects" / name, dest, fs::copy_options::recursive);
    return dest;
  }

  // Compares the generated folder and the answer with the goldens; with
  // HALVI_UPDATE_GOLDEN=1 in the environment it rewrites them instead.
  void expect_golden(const fs::path& project, const ProjectHandoffResult& result, const std::string& name) {
    auto golden_dir = FIXTURES / "golden" / name;
    auto actual = tree(project / FOLDER);
    std::string answer = Json(result).dump(2) + "\n";
    replace_all(answer, project.string(), "@ROOT@");
    actual["result.json"] = answer;
    for (auto& [path, text] : actual) replace_all(text, project.string(), "@ROOT@");
    if (std::getenv("HALVI_UPDATE_GOLDEN")) {
      fs::remove_all(golden_dir);
      for (const auto& [path, text] : actual) {
        fs::create_directories((golden_dir / path).parent_path());
        std::ofstream(golden_dir / path, std::ios::binary) << text;
      }
      return;
    }
    auto expected = tree(golden_dir);
    std::vector<std::string> actual_names, expected_names;
    for (const auto& [path, text] : actual) actual_names.push_back(path);
    for (const auto& [path, text] : expected) expected_names.push_back(path);
    ASSERT_EQ(actual_names, expected_names);
    for (const auto& [path, text] : expected) EXPECT_EQ(actual[path], text) << path;
  }

  // A stand-in npm that logs its calls and where it ran.
  fs::path stub_npm() {
    auto bin = tmp.mkdir("bin");
    tmp.write("bin/npm",
              "#!/bin/sh\n"
              "printf 'npm %s in %s\\n' \"$*\" \"$(pwd)\" >> \"$NPM_LOG\"\n"
              "if [ \"$1\" = install ]; then mkdir -p node_modules; fi\n"
              "if [ \"$1\" = run ]; then echo 'dev server up'; fi\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    return bin;
  }

  ProcessEnvironment script_env(const fs::path& bin) {
    return {"PATH=" + bin.string() + ":/usr/bin:/bin", "NPM_LOG=" + (tmp / "npm.log").string(),
            "HOME=" + tmp.path().string()};
  }

  CapturedOutput run_script(const std::string& shell, const fs::path& script, const ProcessEnvironment& env) {
    auto ran = run_captured(tmp.path(), {"/bin/" + shell, script.string()}, env);
    EXPECT_TRUE(ran) << error_of(ran);
    return ran.value_or(CapturedOutput{});
  }
};

TEST_F(Handoff, NodeProjectMatchesGoldens) {
  auto project = copy_fixture("node-web");
  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, ProjectHandoffState::NeedsAttention);
  EXPECT_EQ(r->created_files.size(), 11u);
  EXPECT_EQ(mode_of(project / FOLDER / "scripts" / "halvi-start.sh"), 0755u);
  EXPECT_EQ(mode_of(project / FOLDER / "scripts" / "halvi-check.sh"), 0755u);
  expect_golden(project, *r, "node-web");
}

TEST_F(Handoff, BareFolderMatchesGoldens) {
  auto project = tmp.mkdir("bare");
  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, ProjectHandoffState::Blocked);
  EXPECT_EQ(r->missing_items.size(), 2u);
  EXPECT_EQ(r->created_files.size(), 10u);
  expect_golden(project, *r, "bare");
}

TEST_F(Handoff, GuessedAddressesAreShownAsGuessesAndRegisterNoPort) {
  tmp.write("guessed/README.md", "# Shop\n\nA small shop.\n");
  tmp.write("guessed/package.json", R"({"scripts":{"dev":"node server.js"}})");
  auto project = tmp.mkdir("guessed/node_modules").parent_path();
  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->state, ProjectHandoffState::NeedsAttention);
  EXPECT_EQ(r->missing_items, (std::vector<std::string>{"未识别到固定端口，建议在 README 中补充访问地址或端口说明",
                                                        "未识别到可直接打开的演示入口，请补充预览地址说明"}));
  auto overview = file_text(project / FOLDER / "00-移交总览.md");
  EXPECT_NE(overview.find("\n预览入口：http://127.0.0.1:3000（推测） / http://localhost:3000（推测） / "
                          "http://127.0.0.1:5173（推测）"),
            std::string::npos)
      << overview;
  EXPECT_NE(overview.find("\n已登记端口：未识别\n"), std::string::npos);
  auto ports = file_text(project / FOLDER / "03-端口与服务.md");
  EXPECT_NE(ports.find("## 已登记端口\n- 未识别到固定端口\n"), std::string::npos) << ports;
  EXPECT_NE(ports.find("## 预览入口候选\n- http://127.0.0.1:3000（推测）\n- http://localhost:3000（推测）\n"),
            std::string::npos);
  EXPECT_NE(file_text(project / FOLDER / "02-启动与环境.md").find("已登记端口：未识别到固定端口\n"), std::string::npos);
  EXPECT_NE(file_text(project / FOLDER / "scripts" / "halvi-check.sh").find("已登记端口：未识别"), std::string::npos);
}

TEST_F(Handoff, NoValueOfTheEnvironmentFileReachesTheFolder) {
  auto project = copy_fixture("node-web");
  ASSERT_TRUE(generate_project_handoff(project.string(), std::nullopt));
  const char* values[] = {"shop-web-secret-name", "pg-pass-9f3a", "legacy-token-77c1", "sk-live-4d2e",
                          "MIIBsecretbody",       "BEGIN KEY",    "END KEY",           "orphan-value-5b1",
                          "redis-pass-e01",       "stray line",   "postgresql://shop"};
  auto files = tree(project / FOLDER);
  ASSERT_TRUE(files.count(".env.example"));
  for (const auto& [path, text] : files)
    for (const char* value : values) EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << path;
}

TEST_F(Handoff, LinksInTheFolderAreNeverFollowed) {
  auto project = tmp.mkdir("p");
  tmp.write("p/README.md", "# p\n");
  auto outside = tmp.write("outside/target.md", "keep me\n");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_directories(project / FOLDER / "exports");
  fs::create_directories(project / FOLDER / "scripts");
  fs::create_symlink(outside, project / FOLDER / "exports" / "README.md");
  fs::create_symlink(outside, project / FOLDER / "scripts" / "halvi-start.sh");

  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(file_text(outside), "keep me\n");
  EXPECT_EQ(mode_of(outside), 0600u);
  for (const char* name : {"exports/README.md", "scripts/halvi-start.sh"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project / FOLDER / name))) << name;
  }
  EXPECT_TRUE(file_text(project / FOLDER / "exports" / "README.md").starts_with("# 导出与索引说明\n"));

  // A linked folder is refused and nothing lands where it points.
  auto elsewhere = tmp.mkdir("elsewhere");
  fs::remove_all(project / FOLDER / "scripts");
  fs::create_directory_symlink(elsewhere, project / FOLDER / "scripts");
  auto refused = generate_project_handoff(project.string(), std::nullopt);
  EXPECT_TRUE(error_of(refused).starts_with("生成交付文件失败：")) << error_of(refused);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Handoff, FifosAreNeitherReadNorWrittenThrough) {
  auto project = tmp.mkdir("p");
  ASSERT_EQ(::mkfifo((project / "README.md").c_str(), 0644), 0);
  fs::create_directories(project / FOLDER / "exports");
  ASSERT_EQ(::mkfifo((project / FOLDER / "exports" / "README.md").c_str(), 0644), 0);

  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The README exists, so it is not missing; it just says nothing.
  EXPECT_EQ(r->missing_items, std::vector<std::string>{"未识别到启动命令，请在 README 或项目配置里写清启动方式"});
  EXPECT_NE(file_text(project / FOLDER / "01-产品设计.md").find("## 项目名称\np\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project / FOLDER / "exports" / "README.md")));
}

TEST_F(Handoff, MissingOrUnusableDirectoryIsAnError) {
  auto missing = tmp / "nope";
  EXPECT_EQ(error_of(generate_project_handoff(missing.string(), std::nullopt)), "项目目录不存在，暂时无法整理交付文件");
  EXPECT_FALSE(fs::exists(missing));

  auto file = tmp.write("file", "x");
  EXPECT_EQ(error_of(generate_project_handoff(file.string(), std::nullopt)), "生成交付文件失败：Not a directory");

  auto project = tmp.mkdir("p");
  tmp.write("p/" + FOLDER, "a file in the way");
  EXPECT_EQ(error_of(generate_project_handoff(project.string(), std::nullopt)), "生成交付文件失败：Not a directory");
}

TEST_F(Handoff, RewritesItsFilesAndLeavesTheUsersAlone) {
  auto project = copy_fixture("node-web");
  ASSERT_TRUE(generate_project_handoff(project.string(), std::nullopt));
  auto first = tree(project / FOLDER);
  auto folder = project / FOLDER;
  tmp.write("node-web/" + FOLDER + "/notes-from-me.md", "mine\n");
  fs::permissions(folder / "scripts" / "halvi-check.sh", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::permissions(folder / "01-产品设计.md", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto second = tree(folder);
  EXPECT_EQ(second["notes-from-me.md"], "mine\n");
  second.erase("notes-from-me.md");
  EXPECT_EQ(first, second);
  EXPECT_EQ(mode_of(folder / "scripts" / "halvi-check.sh"), 0755u);
  EXPECT_EQ(mode_of(folder / "01-产品设计.md"), 0600u);
  // The template lies in the folder, not in the project: still missing.
  EXPECT_NE(
      std::find(r->missing_items.begin(), r->missing_items.end(), "建议补一个脱敏的环境变量模板，方便同事快速配置"),
      r->missing_items.end());
  // Nothing but the folder appeared in the project.
  for (const auto& e : fs::directory_iterator(project))
    EXPECT_TRUE(fs::exists(FIXTURES / "projects" / "node-web" / e.path().filename()) || e.path().filename() == FOLDER)
        << e.path();
}

class ScriptShells : public Handoff, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScriptShells, CheckScriptOnlyReports) {
  auto project = copy_fixture("node-web");
  ASSERT_TRUE(generate_project_handoff(project.string(), std::nullopt));
  auto before = tree(project);
  auto bin = stub_npm();
  auto out = run_script(GetParam(), project / FOLDER / "scripts" / "halvi-check.sh", script_env(bin));
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "[Halvi] 启动目录：" + project.string() +
                         "/.\n"
                         "[Halvi] 已检测到 package.json\n"
                         "[Halvi] npm 可用\n"
                         "[Halvi] 预计启动命令：npm run dev\n"
                         "[Halvi] 已登记端口：5173\n");
  EXPECT_EQ(tree(project), before);
  EXPECT_FALSE(fs::exists(tmp / "npm.log"));

  // Only what the script itself needs on PATH, and no npm.
  auto bare_bin = tmp.mkdir("bare-bin");
  fs::create_symlink("/usr/bin/dirname", bare_bin / "dirname");
  auto no_npm = run_script(GetParam(), project / FOLDER / "scripts" / "halvi-check.sh",
                           {"PATH=" + bare_bin.string(), "HOME=" + tmp.path().string()});
  EXPECT_NE(no_npm.out.find("[Halvi] npm 不可用，请先安装 Node.js 或补充 PATH\n"), std::string::npos) << no_npm.err;
}

TEST_P(ScriptShells, StartScriptInstallsOnceAndStartsTheProject) {
  auto project = copy_fixture("node-web");
  ASSERT_TRUE(generate_project_handoff(project.string(), std::nullopt));
  auto bin = stub_npm();
  auto script = project / FOLDER / "scripts" / "halvi-start.sh";
  auto first = run_script(GetParam(), script, script_env(bin));
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.out, "[Halvi] 未发现依赖，先执行: npm install\n[Halvi] 启动项目：npm run dev\ndev server up\n");
  auto second = run_script(GetParam(), script, script_env(bin));
  EXPECT_EQ(second.out, "[Halvi] 启动项目：npm run dev\ndev server up\n");
  std::string where = project.string();
  EXPECT_EQ(file_text(tmp / "npm.log"),
            "npm install in " + where + "\nnpm run dev in " + where + "\nnpm run dev in " + where + "\n");
}

TEST_P(ScriptShells, FolderNamesWithShellSyntaxRunNothing) {
  // The only package lies in a folder whose name is shell syntax; the walk
  // finds it and its label reaches both scripts.
  auto project = tmp.mkdir("p");
  const std::string weird = "$(touch pwned) it's `touch pwned2`";
  tmp.write("p/" + weird + "/package.json", R"({"scripts":{"dev":"vite"}})");
  auto r = generate_project_handoff(project.string(), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto bin = stub_npm();
  auto check = run_script(GetParam(), project / FOLDER / "scripts" / "halvi-check.sh", script_env(bin));
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_TRUE(check.out.starts_with("[Halvi] 启动目录：" + project.string() + "/" + weird + "\n")) << check.out;
  auto start = run_script(GetParam(), project / FOLDER / "scripts" / "halvi-start.sh", script_env(bin));
  EXPECT_EQ(start.exit_status, 0) << start.err;
  EXPECT_EQ(file_text(tmp / "npm.log"), "npm install in " + project.string() + "/" + weird + "\nnpm run dev in " +
                                            project.string() + "/" + weird + "\n");
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("pwned")) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Shells, ScriptShells, ::testing::Values("bash", "dash"));

TEST_F(Handoff, CommandAnswersThroughTheRegistry) {
  Runtime rt{1, 1};
  halvi::testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{}, rt};
  ipc::CommandRegistry reg;
  register_handoff_commands(reg);
  auto project = tmp.mkdir("bare");
  std::vector<Result<Json>> answers;
  for (Json args : {Json{{"directory", project.string()}, {"configuredCommand", "npm start"}},
                    Json{{"directory", (tmp / "nope").string()}}, Json{{"directory", 1}}})
    ASSERT_TRUE(reg.dispatch(
        app, {"generate_project_handoff", args, "main", [&](Result<Json> r) { answers.push_back(std::move(r)); }, {}}));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]) << answers[0].error();
  EXPECT_EQ((*answers[0])["state"], "needs_attention");
  EXPECT_EQ((*answers[0])["directory"], project.string());
  EXPECT_EQ(error_of(answers[1]), "项目目录不存在，暂时无法整理交付文件");
  EXPECT_TRUE(error_of(answers[2]).starts_with("invalid args `directory` for command `generate_project_handoff`: "));
  rt.shutdown();
}

}  // namespace
}  // namespace halvi::project
