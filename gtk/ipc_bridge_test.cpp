// Calls through the bridge as the page's script writes them: where their
// arguments are parsed, and the texts of argument errors and refusals.
#include "gtk/ipc_bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gtk/testing/bridge_call.hpp"

// Records the thread its JSON was read on.
struct ThreadProbe {
  std::thread::id read_on;
};
inline void from_json(const halvi::Json&, ThreadProbe& p) { p.read_on = std::this_thread::get_id(); }
template <>
struct halvi::ipc::TsType<ThreadProbe> {
  static std::string name() { return "ThreadProbe"; }
};

namespace halvi::gtk {
namespace {

constexpr const char* KEY = "k3y";
constexpr const char* PAGE = "halvi-app://localhost/";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ProbePlugin : ShellPlugin {
  std::string name() const override { return "probe"; }
};

struct BridgeCalls : ::testing::Test {
  Runtime rt{2, 2};
  halvi::testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{}, rt};
  ipc::CommandRegistry registry;
  std::mutex probes_mutex;
  std::vector<std::thread::id> probes;
  std::vector<std::thread::id> parsed_on;
  // Each plugin call's number with the thread its arguments were parsed on.
  std::vector<std::pair<int, std::thread::id>> plugin_reads;
  config::CapabilityTable caps;
  std::unique_ptr<IpcBridge> bridge;

  void SetUp() override {
    auto note = [this](ThreadProbe p) {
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
    // A plugin whose command notes where, and in which order, its argument
    // objects were read.
    registry.sync("plugin:probe|read", {"n"}, [this](ipc::CallContext&, int n) -> Result<void> {
      std::lock_guard lock(probes_mutex);
      plugin_reads.emplace_back(n, parsed_on.at(plugin_reads.size()));
      return {};
    });
    caps.grants.push_back({"probe", "read", {"*"}, true, {}});
    bridge = std::make_unique<IpcBridge>(app, registry, caps, KEY, std::vector<std::string>{"halvi-app://localhost"});
    bridge->add_plugin(std::make_shared<ProbePlugin>());
    bridge->observe_parses([this] {
      std::lock_guard lock(probes_mutex);
      parsed_on.push_back(std::this_thread::get_id());
    });
  }
  void TearDown() override { rt.shutdown(); }

  std::vector<std::pair<int, std::thread::id>> read_plugin_probes() {
    std::lock_guard lock(probes_mutex);
    return plugin_reads;
  }

  // One call with its argument object as raw text; answers {"ok"} or {"err"}.
  Json call(const std::string& cmd, const std::string& args) {
    return testing::bridge_call(*bridge, loop, PAGE, testing::bridge_message(cmd, args, KEY));
  }
  Json call_raw(const std::string& message) { return testing::bridge_call(*bridge, loop, PAGE, message); }
};

TEST_F(BridgeCalls, AnAsyncCommandsArgumentsAreReadOnTheRunTimeASyncCommandsOnTheMainThread) {
  auto main = std::this_thread::get_id();
  EXPECT_TRUE(call("probe_sync", R"({"probe":{}})").contains("ok"));
  EXPECT_TRUE(call("probe_async", R"({"probe":{}})").contains("ok"));
  std::lock_guard lock(probes_mutex);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], main);
  EXPECT_NE(probes[1], main);
}

TEST_F(BridgeCalls, LargePluginArgumentsAreReadOffTheMainThreadAndRunInCallOrder) {
  auto main = std::this_thread::get_id();
  std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"(","n":)";
  std::string small = R"({"n":)";
  // Sent without waiting, as the page's store does: big, small, big, small.
  std::vector<std::string> answers;
  int n = 0;
  for (auto* args : {&big, &small, &big, &small})
    bridge->handle(
        "main", PAGE, testing::bridge_message("plugin:probe|read", *args + std::to_string(n++) + "}", KEY),
        [&](std::string r) {
          answers.push_back(r);
          if (answers.size() == 4) loop.quit();
        },
        [](std::uint64_t, Json) {});
  while (answers.size() < 4) ASSERT_TRUE(loop.run_until_quit());
  auto reads = read_plugin_probes();
  ASSERT_EQ(reads.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reads[i].first, i);
  EXPECT_NE(reads[0].second, main);
  EXPECT_NE(reads[2].second, main);
  // An idle bridge reads a small call at once.
  EXPECT_TRUE(call("plugin:probe|read", small + "9}").contains("ok"));
  reads = read_plugin_probes();
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[4].second, main);
}

// The page's calls as they reach the host by different ways: the later,
// small one first. Only calls with the right key take part in the order.
TEST_F(BridgeCalls, StampedCallsRunInThePagesOrderWhicheverArrivesFirst) {
  auto stamped = [](int seq, const std::string& args, const std::string& key = KEY) {
    return Json{{"cmd", "plugin:probe|read"}, {"key", key}, {"page", "p1"}, {"seq", seq}}.dump() + "\n" + args;
  };
  std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"(","n":1})";
  std::vector<Json> answers;
  auto send = [&](const std::string& message) {
    bridge->handle(
        "main", PAGE, message,
        [&](std::string r) {
          answers.push_back(*parse_json(r));
          if (answers.size() == 4) loop.quit();
        },
        [](std::uint64_t, Json) {});
  };
  send(stamped(3, R"({"n":3})"));
  send(stamped(2, R"({"n":2})"));
  // A caller without the key neither runs nor fills the gap.
  send(stamped(1, R"({"n":9})", "wrong"));
  EXPECT_EQ(bridge->calls_waiting("main"), 2u);
  EXPECT_TRUE(read_plugin_probes().empty());
  send(stamped(1, big));
  while (answers.size() < 4) ASSERT_TRUE(loop.run_until_quit());
  auto reads = read_plugin_probes();
  ASSERT_EQ(reads.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reads[i].first, i + 1);
  EXPECT_EQ(bridge->calls_waiting("main"), 0u);
  // A place already run is refused, not run twice.
  EXPECT_EQ(call_raw(stamped(2, R"({"n":2})"))["err"],
            "IPC call refused for plugin:probe|read: its place in the page's order was taken");
  EXPECT_EQ(read_plugin_probes().size(), 3u);
}

TEST_F(BridgeCalls, AnUnknownCommandIsRefusedBeforeItsArgumentsAreRead) {
  // Malformed and 10 MB: either would show if it were parsed first.
  std::string huge = R"({"text":")" + std::string(10 << 20, 'x');
  for (const char* cmd : {"nope", "probe_sync_typo"})
    EXPECT_EQ(call(cmd, huge)["err"], std::string("Command ") + cmd + " not found");
  EXPECT_EQ(call("plugin:probe|nope", huge)["err"], "plugin:probe|nope not allowed. Command not found");
  EXPECT_TRUE(read_plugin_probes().empty());
  std::lock_guard lock(probes_mutex);
  EXPECT_TRUE(parsed_on.empty());
}

TEST_F(BridgeCalls, ArgumentErrorsAndTheNestingLimitKeepTheirTexts) {
  // The argument object is one level inside the message: 255 levels more is
  // the most a message may nest.
  struct Case {
    std::string args, err;
  };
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
      EXPECT_EQ(r.value("err", "answered " + r.dump()), c.err) << cmd << " " << c.args.substr(0, 40);
    }
  EXPECT_EQ(call("nope", "{}")["err"], "Command nope not found");
}

// A call whose one argument crosses as JSON text after the object, as the
// page's store writes its values.
TEST_F(BridgeCalls, JsonTextReachesTheCommandAsItsStringAndTextThatIsNotJsonIsRefused) {
  auto with_text = [](const std::string& cmd, const std::string& key, const std::string& args,
                      const std::string& text) {
    return Json{{"cmd", cmd}, {"key", KEY}, {"text", key}}.dump() + "\n" + args + "\n" + text;
  };
  // Every escape, a pair and an escaped lone surrogate, raw UTF-8, raw
  // newlines between tokens; and one of several MiB, read off the main thread.
  std::string every =
      "{\"e\":\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\ud83d\\ude00 \\ud800 \\udc00x\",\n"
      "\t\"raw\":\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\", \"n\": [1e300, -0.5, 123456789012345678901234567890]}\r\n";
  std::string large = "[" + std::string(3 << 20, ' ') + Json(std::string(3 << 20, 'x')).dump() + "]";
  for (const char* cmd : {"echo", "echo_async"})
    for (const std::string& text : {every, large, std::string("5")}) {
      EXPECT_EQ(call_raw(with_text(cmd, "text", "{}", text))["ok"], text) << cmd << " " << text.substr(0, 20);
      // The text takes the place of the key in the object.
      EXPECT_EQ(call_raw(with_text(cmd, "text", R"({"text":"other"})", text))["ok"], text) << cmd;
    }
  struct Bad {
    std::string text, err;
  };
  for (std::string cmd : {"echo", "echo_async"}) {
    std::string ctx = "invalid args `text` for command `" + cmd + "`: not JSON text: invalid JSON at byte ";
    for (auto& c :
         std::vector<Bad>{{"", ctx + "1"},
                          {"plain words", ctx + "1"},
                          {R"({"a":1} x)", ctx + "9"},
                          {R"({"a":"\x"})", ctx + "8"},
                          {"\"tab\there\"", ctx + "5"},
                          {R"({"a":)" + std::string(1 << 20, '1') + ",}", ctx + std::to_string((1 << 20) + 7)}})
      EXPECT_EQ(call_raw(with_text(cmd, "text", "{}", c.text)).value("err", "answered"), c.err)
          << cmd << " " << c.text.substr(0, 20);
    // A named text without its divider is no call.
    EXPECT_EQ(call_raw(Json{{"cmd", cmd}, {"key", KEY}, {"text", "text"}}.dump() + "\n{}")["err"],
              "IPC call refused: malformed message");
  }
}

TEST_F(BridgeCalls, LargeTextsCrossBothWaysUnchanged) {
  std::string text;
  for (int i = 0; i < (1 << 16); ++i) text += "line \"" + std::to_string(i) + "\"\\ é 日本\t\n";
  std::string args = Json{{"text", text}}.dump();
  for (const char* cmd : {"echo", "echo_async"}) EXPECT_EQ(call(cmd, args)["ok"], text) << cmd;
}

}  // namespace
}  // namespace halvi::gtk
