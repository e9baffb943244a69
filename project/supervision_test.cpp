/*
 * Tests supervision together with the shell and spawning helpers it builds on. Pure functions are
 * checked with tables of cases, while spawning, output reading and reachability use real
 * processes, files and sockets. The spawn test points SHELL at a script from the test data that
 * prints what it was given, so the expected lines show exactly what a project's shell would
 * receive.
 */
#include "project/supervision.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "project/test_support.hpp"

namespace halvi::project {
namespace {

const std::string TOOLS = std::string(HALVI_SOURCE_DIR) + "/project/testdata/tools";

// Only a last path component equal to `zsh`, in either case, gets `-lic`; `zsh5` does not. Unset,
// empty and blank values fall back to `/bin/sh`, and blank includes the ideographic space U+3000.
// A value with a leading space is kept as it is.
TEST(Supervision, ShellChoice) {
  struct Case {
    const char* env;
    RuntimeShell want;
  };
  std::vector<Case> cases = {
      {nullptr, {"/bin/sh", {"-lc"}}},         {"", {"/bin/sh", {"-lc"}}},
      {" \t\u3000", {"/bin/sh", {"-lc"}}},     {"/usr/bin/zsh", {"/usr/bin/zsh", {"-lic"}}},
      {"/bin/ZSH", {"/bin/ZSH", {"-lic"}}},    {"zsh", {"zsh", {"-lic"}}},
      {"/bin/bash", {"/bin/bash", {"-lc"}}},   {"/usr/bin/fish", {"/usr/bin/fish", {"-lc"}}},
      {" /bin/bash", {" /bin/bash", {"-lc"}}}, {"/opt/zsh/bin/zsh5", {"/opt/zsh/bin/zsh5", {"-lc"}}},
  };
  // Streaming a null `const char*` is not allowed, hence the substitute label.
  for (const auto& c : cases) EXPECT_EQ(runtime_shell_from(c.env), c.want) << (c.env ? c.env : "(unset)");
}

// Operators, assignments, expansions, quotes and blank input each make a command not simple.
// start_command_form depends on this to decide whether `exec` can be put in front.
TEST(Supervision, SimpleCommands) {
  for (const char* simple : {"npm run dev", "node server.js --port=3000", "./run.sh -p 80", "vite"})
    EXPECT_TRUE(is_simple_command(simple)) << simple;
  for (const char* shell : {"cd web && npm run dev", "PORT=3000 npm run dev", "npm run dev | tee x", "echo $HOME",
                            "node 'a b.js'", "", "  "})
    EXPECT_FALSE(is_simple_command(shell)) << shell;
}

// Reads the child's standard output up to the line "done".
std::vector<std::string> read_until_done(int fd) {
  std::vector<std::string> lines;
  std::string buffer;
  char c;
  // End of file or an error also ends the loop, so a shell that dies early gives a short list and
  // a failed comparison rather than a hang. Text without a final line feed is not returned.
  while (::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      buffer += c;
      continue;
    }
    if (buffer == "done") break;
    lines.push_back(buffer);
    buffer.clear();
  }
  ::close(fd);
  return lines;
}

TEST(Supervision, SpawnsThroughTheShellInItsOwnSession) {
  testing::TempDir dir;
  ::setenv("SHELL", (TOOLS + "/argv-shell").c_str(), 1);
  ::setenv("OSTRAPOD_SERVER_PASSWORD", "sidecar-secret", 1);
  // No form is passed, so the expected `exec npm run dev` also pins Exec as the default.
  auto child = spawn_project_process(dir.path().string(), "npm run dev");
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  auto lines = read_until_done(out.get());
  // The last two entries show that the child reads from /dev/null and does not inherit the
  // password variable set above.
  EXPECT_EQ(lines, (std::vector<std::string>{"arg:" + TOOLS + "/argv-shell", "arg:-lc", "arg:exec npm run dev",
                                             "cwd:" + dir.path().string(), "stdin:/dev/null", "password:unset"}));
  // Session id and group id both equal the pid. The monitor relies on the latter when it uses the
  // pid as the group id.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  child->end_group(std::chrono::seconds(2));
  EXPECT_FALSE(process_group_alive(child->pid()));
  // The exit status can still be read after end_group, and SIGTERM shows that the group went
  // before anything stronger was needed.
  EXPECT_EQ(child->try_wait().value()->signal, SIGTERM);

  auto as_is = spawn_project_process(dir.path().string(), "cd web && npm run dev", ShellForm::AsIs);
  ASSERT_TRUE(as_is);
  auto as_is_out = as_is->take_stdout();
  // Index 2 is the command text, after the shell's own path and its flag.
  EXPECT_EQ(read_until_done(as_is_out.get())[2], "arg:cd web && npm run dev");
  as_is->end_group(std::chrono::seconds(2));

  ::setenv("SHELL", "/nonexistent/shell", 1);
  // A shell that cannot be executed must come back as a spawn error, not as a child that exits
  // soon after.
  auto missing = spawn_project_process(dir.path().string(), "npm run dev");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "启动失败：No such file or directory");
  ::unsetenv("OSTRAPOD_SERVER_PASSWORD");
}

TEST(Supervision, OutputLinesBecomeTrimmedEntries) {
  testing::TempDir dir;
  // Seven lines go in and four entries come out: the empty line, the blank one and the one with
  // invalid UTF-8 are dropped.
  std::string input =
      "  first line  \n\n   \t\nsecond\r\nbad \xFF\xFE bytes\n" + std::string(70000, 'x') + "\nno line feed at the end";
  auto file = dir.write("output", input);
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto status = std::make_shared<SharedStatus>();
  // Runs on this thread, so the logs can be read afterwards without the lock. A plain file serves
  // as well as a pipe, since only read is used.
  stream_process_output(UniqueFd(fd), status, ProjectRuntimeLogLevel::Error);
  auto& logs = status->value.logs;
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].message, "first line");
  EXPECT_EQ(logs[1].message, "second");
  // The 70000 bytes are first cut to 65536 by the reader and then to the entry cap.
  EXPECT_EQ(logs[2].message.size(), RUNTIME_LOG_ENTRY_MAX_BYTES);
  EXPECT_EQ(logs[3].message, "no line feed at the end");
  for (const auto& e : logs) {
    EXPECT_EQ(e.level, ProjectRuntimeLogLevel::Error);
    EXPECT_TRUE(e.child_output);
  }
}

TEST(Supervision, Reachability) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever accepts. The kernel completes the handshake for queued connections, which is
  // enough for the check.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  EXPECT_TRUE(is_url_reachable("http://127.0.0.1:" + port + "/app"));
  // `localhost` may resolve to an IPv6 address as well, where nothing was bound, so this can
  // depend on trying the next address.
  EXPECT_TRUE(is_url_reachable("http://localhost:" + port));
  ::close(listener);
  EXPECT_FALSE(is_url_reachable("http://127.0.0.1:" + port));
  // These fail at different stages: parsing, an empty host, a scheme with no known port, and a
  // name under `.invalid`, which is reserved never to resolve.
  for (const char* bad : {"not a url", "http://", "mailto:someone@example.com", "unknown-scheme://localhost",
                          "http://no-such-host.invalid:80"})
    EXPECT_FALSE(is_url_reachable(bad)) << bad;
}

TEST(Supervision, Diagnosis) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const std::string port = "端口已被占用，请先关闭占用进程或换一个端口";
  const std::string script = "package.json 里没有找到对应的启动脚本";
  const std::string command = "本机缺少启动命令，请先安装对应运行环境";
  const std::string deps = "项目依赖或文件不完整，请先检查依赖是否安装成功";
  const std::string env = "环境变量不完整，请先补齐 .env 配置";
  // The case with both `command not found` and `ENOENT` pins the group order. The `404 Not Found`
  // line guards against matching a bare "not found".
  std::vector<Case> cases = {
      {{"Error: listen EADDRINUSE: address already in use :::3000"}, port},
      {{"eAdDrInUsE"}, port},
      {{"Error: Port is already in use"}, port},
      {{"npm error Missing script: \"dev\""}, script},
      {{"sh: 1: vite: command not found", "Error: ENOENT"}, command},
      {{"bash: line 1: exec: pnpm: not found"}, command},
      {{"sh: 1: exec: pnpm: not found"}, command},
      {{"/bin/sh: 12: yarn: not found"}, command},
      {{"Error: Cannot find module 'x'"}, deps},
      {{"spawn ENOENT"}, deps},
      {{"Missing required environment variable DATABASE_URL"}, env},
      {{"loading .ENV failed"}, env},
      {{"npm error 404 Not Found - GET https://registry/x"}, std::nullopt},
      {{"everything is fine"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diagnose_runtime_failure(c.lines), c.want) << (c.lines.empty() ? "(none)" : c.lines[0]);
}

TEST(Supervision, ExitWording) {
  EXPECT_EQ(render_exit_failure({1, std::nullopt}, std::nullopt), "项目启动后退出（退出码 1）");
  EXPECT_EQ(render_exit_failure({127, std::nullopt}, "X"), "项目服务器启动失败：X（退出码 127）");
  // Ended by a signal, so there is no exit code to print.
  EXPECT_EQ(render_exit_failure({std::nullopt, 9}, std::nullopt), "项目启动后退出");
  EXPECT_EQ(render_exit_failure({std::nullopt, 15}, "X"), "项目服务器启动失败：X");

  // Only the process's own lines are diagnosed, never the host's entries.
  std::vector<ProjectRuntimeLogEntry> logs;
  // The `.env` in this host entry would match the environment diagnosis, so the plain wording
  // expected below proves that it was filtered out.
  append_runtime_log(logs, ProjectRuntimeLogLevel::Info, "环境检查：已检测到环境文件 .env");
  append_runtime_log(logs, ProjectRuntimeLogLevel::Info, "plain output", LogSource::Child);
  EXPECT_EQ(exit_failure_text({1, std::nullopt}, logs), "项目启动后退出（退出码 1）");
}

}  // namespace
}  // namespace halvi::project
