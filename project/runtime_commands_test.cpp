/*
 * Runs child processes through the start, stop and status functions and checks what the store then
 * reports: phase, message, log entries, preview address, and whether the process group is gone. A
 * typical test writes a small project into a temporary directory, starts it on a free port and
 * polls the store until a phase or log entry appears. The polling does work of its own, since
 * store->get() is also what collects an exited project process. The last test goes through the
 * command registry and checks its JSON answers. User messages are compared literally, so changing
 * one means changing it here too.
 */
#include "project/runtime_commands.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testing/wait.hpp"
#include "platform/testing/test_loop.hpp"
#include "project/supervision.hpp"
#include "project/test_support.hpp"

namespace halvi::project {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = ProjectRuntimePhase;
using Level = ProjectRuntimeLogLevel;

const std::string TESTDATA = std::string(HALVI_SOURCE_DIR) + "/project/testdata";

// A port nothing listens on right now.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick an unused port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The socket is closed by now, so a test can bind the port itself; sin_port is in network byte
  // order.
  return ntohs(addr.sin_port);
}

// Level and whole message must both match, whereas has_line_starting() takes a prefix at any
// level.
bool has_entry(const ProjectRuntimeStatus& s, Level level, std::string_view message) {
  for (const auto& e : s.logs)
    if (e.level == level && e.message == message) return true;
  return false;
}
bool has_line_starting(const ProjectRuntimeStatus& s, std::string_view prefix) {
  for (const auto& e : s.logs)
    if (e.message.starts_with(prefix)) return true;
  return false;
}
std::string dump_logs(const ProjectRuntimeStatus& s) {
  std::string out = fmt::format("phase {} message {}\n", Json(s.phase).dump(), s.message.value_or("-"));
  for (const auto& e : s.logs) out += Json(e.level).dump() + " " + e.message + "\n";
  return out;
}

// Members are destroyed in reverse order, so the store goes before the app, the runtime and the
// temporary directories its runs work in. `dir` is the run's key in the store, and `port` is
// shared by the commands and url().
struct RuntimeTest : ::testing::Test {
  testing::TempDir home, data, project;
  Runtime rt{2, 2};
  App app{"test.app", AppPaths{data.path(), data.path(), data.path(), data.path()}, rt};
  std::unique_ptr<ProjectRuntimeStore> store = make_store(20s);
  std::string dir = project.path().string();
  std::uint16_t port = free_port();

  static std::unique_ptr<ProjectRuntimeStore> make_store(std::chrono::milliseconds preview_timeout) {
    return std::make_unique<ProjectRuntimeStore>(RuntimeTimings{30ms, preview_timeout, 30ms, 2s});
  }

  // The environment belongs to the whole test process, so it is set afresh for each test;
  // MissingCommandUnderBashAndDash leaves SHELL changed, and this puts it back.
  void SetUp() override {
    // Debian's login shells reset PATH; the user's .profile puts the tools back.
    home.write(".profile", "PATH=\"" + TESTDATA + "/tools:$PATH\"\nexport PATH\n");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    for (const char* js : {"server.js", "exit.js", "quiet.js"}) fs::copy_file(TESTDATA + "/" + js, project / js);
  }
  // Ends the runs a test leaves alive, so no server outlives its test.
  void TearDown() override { store->stop_all(); }

  // dev_script goes into the JSON unescaped, so it must hold no quotes or backslashes. Without
  // node_modules, a start goes through the install step first.
  void package(std::string_view dev_script, bool node_modules = true) {
    project.write("package.json", fmt::format(R"({{"scripts":{{"dev":"{}"}}}})", dev_script));
    if (node_modules) project.mkdir("node_modules");
  }
  // npm hands what follows `--` to the dev script, which is how the port reaches server.js.
  std::string serve_command() const { return fmt::format("npm run dev -- --port={}", port); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

  ProjectRuntimeStatus start(std::optional<std::string> command) {
    auto s = start_project_runtime(app, *store, dir, command);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(ProjectRuntimeStatus{});
  }

  template <class Pred>
  ProjectRuntimeStatus wait_for(Pred pred, std::chrono::seconds limit = 40s) {
    ProjectRuntimeStatus s;
    bool reached = halvi::testing::wait_until(
        [&] {
          // Each poll may itself collect an ended project process, so get() moves the run on as
          // well as reading it.
          auto got = store->get(dir);
          if (got) s = *got;
          return got && pred(s);
        },
        limit);
    if (!reached) ADD_FAILURE() << "condition not reached\n" << dump_logs(s);
    return s;
  }
  ProjectRuntimeStatus wait_phase(Phase phase) {
    return wait_for([&](const ProjectRuntimeStatus& s) { return s.phase == phase; });
  }

  // The process group of the run's current child.
  pid_t group() {
    // Store lock before slot lock, the order get() and stop_all() use; the reverse could deadlock.
    // The child's pid doubles as its group id, and -1 means the slot is empty.
    std::lock_guard lock(store->mutex);
    auto& run = store->runs.at(dir);
    std::lock_guard slot(run.child->mutex);
    return run.child->child ? run.child->child->pid() : -1;
  }
  // Waits until the worker and the readers have let go of the run.
  void wait_threads_done(const RuntimeHandle& run) {
    // Two references are left when the threads are done: the caller's copy of the handle and the
    // one in the store's map.
    EXPECT_TRUE(halvi::testing::wait_until([&] { return run.status.use_count() <= 2; }, 20s)) << run.status.use_count();
  }
};

// Follows one run through its whole life, then starts the same directory again to show that a
// stopped run does not block a new one.
TEST_F(RuntimeTest, StartRunStopAndRestart) {
  package(fmt::format("node server.js --ticks=6"));
  auto first = start(serve_command());
  EXPECT_EQ(first.phase, Phase::Starting);
  EXPECT_EQ(first.command, serve_command());
  EXPECT_EQ(first.strategy, "configured");
  EXPECT_FALSE(first.preview_url);
  ASSERT_GE(first.logs.size(), 4u);
  EXPECT_EQ(first.logs[0].message, "开始扫描当前项目");
  EXPECT_EQ(first.logs[1].message, "工作目录：.");
  EXPECT_TRUE(first.logs[2].message.starts_with("环境检查：已检测到 node_modules；"));
  EXPECT_EQ(first.logs[3].level, Level::Command);
  EXPECT_EQ(first.logs[3].message, "准备启动：" + serve_command());
  EXPECT_TRUE(first.message->starts_with("正在扫描并启动当前项目 · 工作目录 . · 端口 "));
  EXPECT_TRUE(first.message->ends_with(" · 已生成启动说明"));

  auto running = wait_phase(Phase::Running);
  EXPECT_EQ(running.preview_url, url());
  EXPECT_TRUE(running.message->starts_with("项目已启动，已检测到可打开的预览地址 · "));
  EXPECT_TRUE(has_entry(running, Level::Success, "依赖检查通过，已检测到 node_modules"));
  EXPECT_TRUE(has_entry(running, Level::Command, "执行启动命令：" + serve_command()));
  // Read while the child is in its slot; the number is needed after the stop, to check that the
  // group is gone.
  pid_t pgid = group();
  ASSERT_GT(pgid, 0);

  // Many monitor cycles later there is still one success entry.
  running = wait_for([](const ProjectRuntimeStatus& s) { return has_entry(s, Level::Info, "tick 6"); });
  // Each match adds 1, so a count above 1 would mean the address is reported on repeated monitor
  // cycles.
  int successes = 0;
  for (const auto& e : running.logs) successes += e.message == "已检测到可打开的预览地址：" + url();
  EXPECT_EQ(successes, 1);

  auto stopped = stop_project_runtime(*store, dir);
  EXPECT_EQ(stopped.phase, Phase::Idle);
  EXPECT_FALSE(stopped.preview_url);
  EXPECT_EQ(stopped.message, "项目已停止");
  EXPECT_EQ(stopped.command, serve_command());
  EXPECT_EQ(stopped.logs.back().level, Level::Warning);
  EXPECT_EQ(stopped.logs.back().message, "项目已停止");
  EXPECT_FALSE(process_group_alive(pgid)) << "npm, its shell, node and node's helper are all gone";
  EXPECT_FALSE(is_url_reachable(url()));
  EXPECT_EQ(store->get(dir)->phase, Phase::Idle) << "the run stays stored";

  EXPECT_EQ(start(serve_command()).phase, Phase::Starting);
  EXPECT_EQ(wait_phase(Phase::Running).preview_url, url());
  pid_t again = group();
  store->stop_all();
  EXPECT_FALSE(process_group_alive(again)) << "the host's exit path ends every run";
}

TEST_F(RuntimeTest, TwoStartsShareOneRun) {
  package("node server.js");
  start(serve_command());
  // Keeping this reference stops a new status from reusing the same address, so the pointer
  // comparison below proves that the run was not replaced.
  std::shared_ptr<SharedStatus> status = store->runs.at(dir).status;
  auto second = start("npm run something-else");
  EXPECT_TRUE(second.phase == Phase::Starting || second.phase == Phase::Running);
  EXPECT_EQ(second.command, serve_command()) << "the running command is kept";
  EXPECT_EQ(store->runs.size(), 1u);
  EXPECT_EQ(store->runs.at(dir).status, status);
  wait_phase(Phase::Running);
}

TEST_F(RuntimeTest, AnAnsweringAddressIsOursOnlyWhenItsListenerWorksInTheProject) {
  package("node server.js");
  {
    // Someone else's server on the project's port: the start goes ahead,
    // and the clash shows in the project's own output.
    testing::Listener theirs(std::nullopt, port);
    ASSERT_EQ(theirs.port(), port);
    auto s = start(serve_command());
    EXPECT_EQ(s.phase, Phase::Starting);
    RuntimeHandle run = store->runs.at(dir);
    auto failed = wait_phase(Phase::Failed);
    EXPECT_EQ(failed.message, "项目服务器启动失败：端口已被占用，请先关闭占用进程或换一个端口（退出码 1）")
        << dump_logs(failed);
    EXPECT_FALSE(failed.preview_url) << "their answer was never taken for our preview";
    // The failed run has ended before a server of the project's own answers
    // (a slow exit would otherwise still be watching the port).
    wait_threads_done(run);
  }
  // A server already working inside the project is the preview.
  testing::Listener ours(project.path(), port);
  // The other listener went with the block above, which frees the port for this one.
  ASSERT_EQ(ours.port(), port);
  auto s = start(serve_command());
  EXPECT_EQ(s.phase, Phase::Running);
  EXPECT_EQ(s.preview_url, url());
  // The empty log and the stored Failed run show that this answer comes from the address found and
  // not from a new run.
  EXPECT_TRUE(s.logs.empty());
  EXPECT_TRUE(s.message->starts_with("已检测到当前项目的本地预览服务正在运行 · "));
  EXPECT_EQ(store->get(dir)->phase, Phase::Failed) << "the store keeps the earlier run";
}

TEST_F(RuntimeTest, ProcessThatExitsAtOnce) {
  package("node exit.js");
  start(serve_command());
  auto failed = wait_phase(Phase::Failed);
  EXPECT_EQ(failed.message, "项目服务器启动失败：项目依赖或文件不完整，请先检查依赖是否安装成功（退出码 1）")
      << dump_logs(failed);
  EXPECT_EQ(failed.logs.back().level, Level::Error);
  EXPECT_EQ(failed.logs.back().message, failed.message);
}

TEST_F(RuntimeTest, ProcessThatNeverListensTimesOutThenItsExitIsCollected) {
  store = make_store(600ms);
  package("node quiet.js");
  start(fmt::format("node quiet.js --port={}", port));
  auto timed_out = wait_phase(Phase::Failed);
  EXPECT_TRUE(timed_out.message->starts_with("项目进程已启动，但还没有探测到可打开的本地预览地址 · "));
  // The child's own output may land on either side of the time-out entry
  // (a slow node start prints after 600 ms).
  EXPECT_TRUE(has_entry(timed_out, Level::Error, "等待预览地址超时，项目仍未暴露可访问的演示入口"))
      << dump_logs(timed_out);
  // The phase is already Failed, yet the slot must still hold the live child, or its later exit
  // could not be collected.
  pid_t pgid = group();
  EXPECT_TRUE(process_group_alive(pgid)) << "a time-out leaves the process running";

  project.write("exit-now", "");
  // Waits on the message, as the phase has been Failed since the time-out and would match at once.
  auto exited = wait_for([](const ProjectRuntimeStatus& s) { return s.message == "项目启动后退出（退出码 1）"; });
  EXPECT_EQ(exited.phase, Phase::Failed);
  EXPECT_EQ(exited.logs.back().message, "项目启动后退出（退出码 1）");
  // The child has left its slot, so another get() just reads the status and must add no second end
  // entry.
  auto again = *store->get(dir);
  EXPECT_EQ(again.logs.size(), exited.logs.size()) << "the end is reported once";
}

TEST_F(RuntimeTest, MissingCommandUnderBashAndDash) {
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    ::setenv("SHELL", shell, 1);
    package("node server.js");
    // Exit code 127 is what a POSIX shell returns for a command it cannot find, so both shells
    // must lead to the same diagnosis.
    start("halvi-no-such-tool run dev");
    auto failed = wait_phase(Phase::Failed);
    EXPECT_EQ(failed.message, "项目服务器启动失败：本机缺少启动命令，请先安装对应运行环境（退出码 127）")
        << shell << "\n"
        << dump_logs(failed);
  }
}

TEST_F(RuntimeTest, InstallThenStart) {
  // This lock file together with the missing node_modules is what leads to `pnpm install`.
  project.write("pnpm-lock.yaml", "");
  package("node server.js", false);
  start(fmt::format("pnpm run dev -- --port={}", port));
  auto running = wait_phase(Phase::Running);
  EXPECT_TRUE(has_entry(running, Level::Repair, "未发现 node_modules，先自动执行 `pnpm install`"));
  EXPECT_TRUE(has_entry(running, Level::Info, "packages installed"));
  EXPECT_TRUE(has_entry(running, Level::Success, "依赖安装完成，继续启动项目"));
  EXPECT_TRUE(fs::is_directory(project / "node_modules"));
}

TEST_F(RuntimeTest, FailedInstallIsDiagnosedFromItsOwnOutput) {
  project.write("pnpm-lock.yaml", "");
  project.write("install-fails", "");
  project.write(".env", "SECRET=1");  // the host's own entries mention ".env"
  package("node server.js", false);
  start(serve_command());
  auto failed = wait_phase(Phase::Failed);
  EXPECT_EQ(failed.message, "项目服务器启动失败：依赖安装失败，请检查网络或依赖配置（安装退出码 1）")
      << dump_logs(failed);
  EXPECT_TRUE(has_entry(failed, Level::Error, "network unreachable while fetching packages"));
  EXPECT_FALSE(has_line_starting(failed, "执行启动命令："));
}

TEST_F(RuntimeTest, StopDuringTheInstall) {
  project.write("pnpm-lock.yaml", "");
  project.write("install-hangs", "");
  package("node server.js", false);
  start(serve_command());
  RuntimeHandle run = store->runs.at(dir);
  // The installer's own line proves that it is running, so its process is in the slot when group()
  // looks.
  wait_for([](const ProjectRuntimeStatus& s) { return has_entry(s, Level::Info, "installing slowly"); });
  pid_t pgid = group();
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(store->get(dir)->phase, Phase::Starting) << "the install process is not the project's end";

  auto stopped = stop_project_runtime(*store, dir);
  EXPECT_EQ(stopped.phase, Phase::Idle);
  EXPECT_FALSE(process_group_alive(pgid));
  // Reading the status any earlier could miss a worker that writes late; once the threads are
  // gone, Idle must have lasted and no start command may have been logged.
  wait_threads_done(run);
  auto after = *store->get(dir);
  EXPECT_EQ(after.phase, Phase::Idle);
  EXPECT_EQ(after.message, "项目已停止");
  EXPECT_FALSE(has_line_starting(after, "执行启动命令："));
  EXPECT_FALSE(is_url_reachable(url()));
}

TEST_F(RuntimeTest, ConfiguredShellTextRunsAsWritten) {
  project.mkdir("web");
  fs::copy_file(project / "server.js", project / "web/server.js");
  package("node server.js");
  // `cd`, `&&` and `$ARG` have a meaning only to a shell, so this works just when the text reaches
  // one unsplit.
  start(fmt::format("cd web && ARG=--port={} && node server.js $ARG", port));
  EXPECT_EQ(wait_phase(Phase::Running).preview_url, url());
  pid_t pgid = group();
  stop_project_runtime(*store, dir);
  EXPECT_FALSE(process_group_alive(pgid));
}

TEST_F(RuntimeTest, NothingToStartAndTrailingSlashes) {
  auto s = start(std::nullopt);
  EXPECT_EQ(Json(s).dump(),
            fmt::format(R"({{"phase":"unavailable","directory":"{}","command":null,"previewUrl":null,"strategy":null,)"
                        R"("message":"未识别到可启动脚本，可在项目设置里填写工作区启动脚本","logs":[]}})",
                        dir));
  EXPECT_TRUE(store->runs.empty());

  package("node server.js");
  start(serve_command());
  // Directories are compared as plain strings, so the added slash names a key without a run and
  // the real run goes on.
  auto other = stop_project_runtime(*store, dir + "/");
  EXPECT_EQ(other.message, "当前项目没有运行中的本地服务");
  EXPECT_NE(store->get(dir)->phase, Phase::Idle) << "the other spelling is another project";
}

TEST_F(RuntimeTest, CommandsThroughTheRegistry) {
  halvi::testing::TestLoop loop{rt};
  ipc::CommandRegistry reg;
  halvi::register_project_runtime_commands(reg);
  std::vector<Result<Json>> answers;
  // The status command answers asynchronously, so its callback has to end the loop; the other two
  // answer before dispatch() returns, which the checks right after each call rely on.
  auto call = [&](const std::string& cmd, Json args) {
    bool async = cmd == "get_project_runtime_status";
    reg.dispatch(app, {cmd,
                       std::move(args),
                       "main",
                       [&, async](Result<Json> r) {
                         answers.push_back(std::move(r));
                         if (async) loop.quit();
                       },
                       {}});
  };
  call("stop_project_runtime", {{"directory", "/never/started"}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0] ? "" : answers[0].error(),
            "state not managed for field `store` on command `stop_project_runtime`. You must "
            "call `.manage()` before using this command");
  app.manage(std::shared_ptr<ProjectRuntimeStore>(std::move(store)));
  // The move left `store` null, and TearDown calls stop_all() through it.
  store = make_store(20s);
  call("stop_project_runtime", {{"directory", "/never/started"}});
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(answers[1]->dump(),
            R"({"phase":"idle","directory":"/never/started","command":null,"previewUrl":null,"strategy":null,)"
            R"("message":"当前项目没有运行中的本地服务","logs":[]})");
  call("start_project_runtime", Json::object());
  EXPECT_FALSE(answers[2]);

  package("node server.js");
  call("get_project_runtime_status", {{"directory", dir}, {"configuredCommand", serve_command()}});
  ASSERT_TRUE(loop.run_until_quit(20s));
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_TRUE(answers[3]) << answers[3].error();
  // The directory has no run in the managed store, so the answer is a probe, and the given command
  // is reported without being started.
  EXPECT_EQ((*answers[3])["phase"], "idle");
  EXPECT_EQ((*answers[3])["command"], serve_command());
  EXPECT_TRUE((*answers[3])["message"].get<std::string>().starts_with("项目服务器未启动，点击火箭开始启动 · "));
  EXPECT_TRUE(fs::exists(data / "project-runtime/registry.json")) << "each probe writes the artifacts";

  auto names = reg.types();
  std::vector<std::string> declared;
  for (auto& [n, _] : names) declared.push_back(n);
  EXPECT_EQ(declared.size(), 6u);
}

}  // namespace
}  // namespace halvi::project
