// Calls through the bridge as the page's script writes them: where their
// arguments are parsed, and the texts of argument errors and refusals.
#include "platform/gtk/ipc_bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/gtk/testing/bridge_call.hpp"

// Records the thread its JSON was read on.
struct ThreadProbe {
  std::thread::id read_on;
};
// The JSON library finds this overload by argument type and runs it while converting the argument,
// so the stored id is that of the converting thread, not of the thread running the command.
inline void from_json(const halvi::Json&, ThreadProbe& p) { p.read_on = std::this_thread::get_id(); }
HALVI_TS_RECORD(ThreadProbe, "{}")

namespace halvi::gtk {
namespace {

constexpr const char* KEY = "k3y";
constexpr const char* PAGE = "halvi-app://localhost/";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds a real bridge over two pairs of commands, one probing threads and one echoing text, each
// in a sync and an async form. The runtime is declared first because the loop and the app are
// built on it, and so it is destroyed last.
struct BridgeCalls : ::testing::Test {
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{}, rt};
  ipc::CommandRegistry registry;
  std::mutex probes_mutex;
  std::vector<std::thread::id> probes;
  std::unique_ptr<IpcBridge> bridge;

  void SetUp() override {
    auto note = [this](ThreadProbe p) {
      // The async command calls this off the main thread, so the list needs the lock.
      std::lock_guard lock(probes_mutex);
      probes.push_back(p.read_on);
    };
    registry.sync("probe_sync", {"probe"}, [note](ipc::CallContext&, ThreadProbe p) -> Result<void> {
      note(p);
      return {};
    });
    registry.async("probe_async", {"probe"}, [note](ipc::CallContext&, ThreadProbe p) -> asio::awaitable<Result<void>> {
      note(p);
      co_return Result<void>{};
    });
    registry.sync("echo", {"text"}, [](ipc::CallContext&, std::string text) -> Result<std::string> { return text; });
    registry.async("echo_async", {"text"},
                   [](ipc::CallContext&, std::string text) -> asio::awaitable<Result<std::string>> { co_return text; });
    bridge = std::make_unique<IpcBridge>(app, registry, config::CapabilityTable::compiled_in(), KEY,
                                         std::vector<std::string>{"halvi-app://localhost"});
  }
  // Runs before any member is destroyed, while the registry and the probe list that the commands
  // use still exist.
  void TearDown() override { rt.shutdown(); }

  // One call with its argument object as raw text; answers {"ok"} or {"err"}.
  Json call(const std::string& cmd, const std::string& args) {
    // The arguments are pasted into the message as raw text, which lets a test send broken JSON
    // that a Json value could not hold.
    return testing::bridge_call(*bridge, loop, PAGE, testing::bridge_message(cmd, args, KEY));
  }
};

// Each call() returns with its answer before the next starts, so the first probe belongs to the
// sync command and the second to the async one.
TEST_F(BridgeCalls, AnAsyncCommandsArgumentsAreReadOnTheRunTimeASyncCommandsOnTheMainThread) {
  auto main = std::this_thread::get_id();
  EXPECT_TRUE(call("probe_sync", R"({"probe":{}})").contains("ok"));
  EXPECT_TRUE(call("probe_async", R"({"probe":{}})").contains("ok"));
  std::lock_guard lock(probes_mutex);
  // Must stop the test on failure, because the next lines index both entries.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], main);
  EXPECT_NE(probes[1], main);
}

TEST_F(BridgeCalls, ArgumentErrorsAndTheNestingLimitKeepTheirTexts) {
  // The argument object is one level inside the message: 255 levels more is
  // the most a message may nest.
  struct Case {
    std::string args, err;
  };
  // The texts are spelled out in full for both command kinds, so a change in wording on either
  // path shows up. With 254 brackets the message has 256 levels, counting itself and the argument
  // object, and only the type is wrong; with 255 it has 257 and is refused whole. The 100000 case
  // shows that extreme depth also ends in a plain refusal.
  auto cases = [](const std::string& cmd) {
    std::string ctx = "invalid args `text` for command `" + cmd + "`: ";
    return std::vector<Case>{
        {"{}", ctx + "command " + cmd + " missing required key text"},
        {R"({"text":5})", ctx + "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"text":null})", ctx + "[json.exception.type_error.302] type must be string, but is null"},
        {R"({"text":)" + nested(254) + "}", ctx + "[json.exception.type_error.302] type must be string, but is array"},
        {R"({"text":)" + nested(255) + "}", "IPC call refused: malformed message"},
        {R"({"text":)" + nested(100000) + "}", "IPC call refused: malformed message"},
        {R"({"text":"a")", "IPC call refused: malformed message"},
        {R"({"text":"a"} trailing)", "IPC call refused: malformed message"},
    };
  };
  for (std::string cmd : {"echo", "echo_async"})
    for (auto& c : cases(cmd)) {
      Json r = call(cmd, c.args);
      // A call that unexpectedly succeeds has no "err", so the default puts its whole answer into
      // the failure output.
      EXPECT_EQ(r.value("err", "answered " + r.dump()), c.err) << cmd << " " << c.args.substr(0, 40);
    }
  EXPECT_EQ(call("nope", "{}")["err"], "Command nope not found");
}

TEST_F(BridgeCalls, LargeTextsCrossBothWaysUnchanged) {
  std::string text;
  // Makes about 1.6 million bytes with quotes, backslashes, control characters and multi-byte
  // letters, which must survive escaping and parsing in each direction.
  for (int i = 0; i < (1 << 16); ++i) text += "line \"" + std::to_string(i) + "\"\\ é 日本\t\n";
  std::string args = Json{{"text", text}}.dump();
  for (const char* cmd : {"echo", "echo_async"}) EXPECT_EQ(call(cmd, args)["ok"], text) << cmd;
}

}  // namespace
}  // namespace halvi::gtk
