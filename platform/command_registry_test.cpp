/*
 * Registers small commands in a command table and calls them as a page would, with a JSON argument
 * object and a reply callback, then checks what comes back. The fixture collects replies in
 * arrival order, and a hook run after each one lets a test stop the main loop. Sync answers are
 * there when dispatch returns, while async ones need the loop to run unless the reply hops by
 * itself. The Registry tests need no app: they compare the TypeScript text generated from the same
 * table.
 */
#include "platform/command_registry.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <optional>
#include <thread>

#include "platform/plugin.hpp"
#include "platform/testing/test_loop.hpp"

// The texts mapped here are what a call sends as `mode`, and the unknown-variant error expected
// below lists them in this order.
enum class Mode { Windows, Linux };
HALVI_ENUM(Mode, {Mode::Windows, "windows"}, {Mode::Linux, "linux"})
HALVI_ENUM_TS(Mode, "Mode")

namespace halvi::ipc {
namespace {

// A managed state found by its type; the key passed to state() serves the error text alone.
struct Counter {
  int hits = 0;
};

// The run time is declared first because the loop and the app are built on it, and members are
// destroyed in reverse order. GoogleTest makes a new fixture for each test, so states, commands
// and answers do not carry over.
struct Fixture : ::testing::Test {
  Runtime rt{2, 2};
  testing::TestLoop loop{rt};
  App app{"test.app", AppPaths{}, rt};
  CommandRegistry reg;
  int body_runs = 0;

  void SetUp() override {
    // Names are given in snake_case and read in camelCase, so `app_name` arrives as `appName`. A
    // missing or null `appName` leaves the optional empty, and the body then answers null for it.
    reg.sync("echo", {"path", "app_name"},
             [this](CallContext&, std::string path, std::optional<std::string> app) -> Result<Json> {
               ++body_runs;
               return Json{{"path", path}, {"app", app ? Json(*app) : Json(nullptr)}};
             });
    // The body ignores the mode: the argument is declared so that decoding has an enum to accept
    // or refuse.
    reg.sync("wsl_path", {"path", "mode"},
             [](CallContext&, std::string path, std::optional<Mode>) -> Result<std::string> { return path; });
    reg.sync("fails", {}, [](CallContext&) -> Result<void> { return fail("Failed to do it: because"); });
    reg.sync("needs_state", {}, [](CallContext& ctx) -> Result<int> {
      auto c = TRY(ctx.state<Counter>("store"));
      return ++c->hits;
    });
    // Two kinds of throw, since the handler treats them apart: a std::exception answers with its
    // what(), while an int lands in the catch-all and leaves the preset "command failed".
    reg.sync("throws", {"how"}, [](CallContext&, std::string how) -> Result<int> {
      if (how == "std") throw std::runtime_error("Failed to parse: out of range");
      throw 42;
    });
    reg.async("throws_async", {"how"}, [](CallContext&, std::string how) -> asio::awaitable<Result<int>> {
      if (how == "std") throw std::runtime_error("Failed to parse: out of range");
      throw 42;
      // Not reached, but a co_return makes this lambda a coroutine. The throw then happens when
      // the body is awaited, not when it is called.
      co_return 0;
    });
    // Waits on a timer of the coroutine's own executor, so the wait suspends the command without
    // holding a thread.
    reg.async("slow", {"ms"}, [this](CallContext&, int ms) -> asio::awaitable<Result<std::string>> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
      co_return std::string("slow done");
    });
  }

  std::vector<Result<Json>> answers;
  // Starts as a no-op because calling an empty std::function throws. It runs after the answer is
  // stored, so a hook may count `answers`.
  std::function<void()> on_answer = [] {};
  // Answers whether the name was found, not whether the command succeeded. `reply_anywhere` stays
  // false here, so an async answer is posted to the main thread.
  bool call(const std::string& cmd, Json args) {
    Invoke inv{cmd,
               std::move(args),
               "main",
               [this](Result<Json> r) {
                 answers.push_back(std::move(r));
                 on_answer();
               },
               {}};
    return reg.dispatch(app, std::move(inv));
  }
};

TEST(PluginCommandName, BuiltAndTakenApartInOnePlace) {
  EXPECT_EQ(plugin_command("deep-link", "get_current"), "plugin:deep-link|get_current");
  struct Case {
    // An empty `parts` means the name must not split. The cases expect a split at the first bar
    // after the prefix, so "plugin:a|b|c" gives "a" and "b|c", and an empty plugin name still
    // counts as one.
    const char* name;
    std::optional<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {"plugin:store|get", std::pair{"store", "get"}},
      {"plugin:a|b|c", std::pair{"a", "b|c"}},
      {"plugin:|get", std::pair{"", "get"}},
      {"plugin:store", std::nullopt},
      {"store|get", std::nullopt},
      {"open_path", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_plugin_command(c.name);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(std::pair(got->plugin, got->command), *c.parts) << c.name;
    EXPECT_EQ(plugin_command(got->plugin, got->command), c.name);
  }
  EXPECT_TRUE(is_plugin_command("plugin:store")) << "meant for a plugin, though it does not parse";
}

TEST_F(Fixture, RoutesExactNamesOnly) {
  // Wrong case, stray spaces and a bare prefix must all miss, because the lookup takes the whole
  // name. A miss returns false without calling the reply.
  for (const char* name : {"ECHO", "echo ", " echo", "Echo", "ech"}) EXPECT_FALSE(call(name, Json::object())) << name;
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(body_runs, 0);
  EXPECT_TRUE(call("echo", {{"path", "/x"}}));
  ASSERT_EQ(answers.size(), 1u);
  // Comparing the text also pins the key order: `path` stays before `app`, which a sorted object
  // would swap.
  EXPECT_EQ(answers[0]->dump(), R"({"path":"/x","app":null})");
}

TEST_F(Fixture, ArgumentErrorsNameKeyAndCommandAndSkipTheBody) {
  struct Case {
    const char* cmd;
    Json args;
    std::string prefix;
  };
  // In order: a missing required key, a wrong type, a wrong type in an optional (only absent or
  // null may be skipped), and an unknown enum text. Each fails in decoding, before the body is
  // entered.
  std::vector<Case> cases = {
      {"echo", Json::object(), "invalid args `path` for command `echo`: command echo missing required key path"},
      {"echo", {{"path", 5}}, "invalid args `path` for command `echo`: "},
      {"echo", {{"path", "/x"}, {"appName", true}}, "invalid args `appName` for command `echo`: "},
      {"wsl_path",
       {{"path", "p"}, {"mode", "macos"}},
       "invalid args `mode` for command `wsl_path`: unknown variant `macos`, expected `windows` or `linux`"},
  };
  for (auto& c : cases) {
    answers.clear();
    ASSERT_TRUE(call(c.cmd, c.args));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0]) << c.cmd;
    // rfind from position 0 tests for a prefix. What follows it in the wrong-type cases is the
    // text of the exception thrown by the JSON read, which is not pinned here.
    EXPECT_EQ(answers[0].error().rfind(c.prefix, 0), 0u) << answers[0].error();
  }
  EXPECT_EQ(body_runs, 0);
}

TEST_F(Fixture, ErrorsAndStatesAndEnums) {
  call("fails", {});
  EXPECT_EQ(answers.back().error(), "Failed to do it: because");
  // No Counter is managed yet, so this answers the error. After manage() the same call finds one
  // and raises its hits from 0 to 1.
  call("needs_state", {});
  EXPECT_EQ(answers.back().error(),
            "state not managed for field `store` on command `needs_state`. You must call `.manage()` before using "
            "this command");
  app.manage(std::make_shared<Counter>());
  call("needs_state", {});
  EXPECT_EQ(*answers.back(), 1);
  call("wsl_path", {{"path", "C:\\x"}, {"mode", "windows"}});
  EXPECT_EQ(*answers.back(), "C:\\x");
}

TEST_F(Fixture, SlowAsyncCommandDoesNotBlockAFollowingSyncOne) {
  ASSERT_TRUE(call("slow", {{"ms", 300}}));
  EXPECT_TRUE(answers.empty());  // answered later, through the main thread
  ASSERT_TRUE(call("echo", {{"path", "/fast"}}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ((*answers[0])["path"], "/fast");
  // Set after echo has answered, so the reply that brings the count to 2 is the slow one, and it
  // ends the loop.
  on_answer = [&] {
    if (answers.size() == 2) loop.quit();
  };
  ASSERT_TRUE(loop.run_until_quit());
  EXPECT_EQ(*answers[1], "slow done");
}

TEST_F(Fixture, AnAsyncAnswerIsMadeOnTheRunTimeWhenTheReplyHopsItself) {
  // The bridge's reply makes the answer's text and then goes to the main
  // thread itself; any other caller is answered on the main thread.
  auto main = std::this_thread::get_id();
  // With false the handler posts the reply to the main thread, which is the one running the loop
  // here. With true it calls the reply straight from the coroutine on the run time.
  for (bool anywhere : {false, true}) {
    std::optional<std::thread::id> replied_on;
    Invoke inv{"slow",
               {{"ms", 1}},
               "main",
               [&](Result<Json> r) {
                 EXPECT_EQ(r, Json("slow done"));
                 // Stored before quit(), since the test reads it once the loop has returned. In
                 // the second round this lambda runs on another thread.
                 replied_on = std::this_thread::get_id();
                 loop.quit();
               },
               {}};
    inv.reply_anywhere = anywhere;
    ASSERT_TRUE(reg.dispatch(app, std::move(inv)));
    ASSERT_TRUE(loop.run_until_quit());
    ASSERT_TRUE(replied_on);
    if (anywhere)
      EXPECT_NE(*replied_on, main);
    else
      EXPECT_EQ(*replied_on, main);
  }
}

TEST_F(Fixture, AThrowingBodyAnswersAnErrorAndTheNextCallStillWorks) {
  struct Case {
    const char* cmd;
    const char* how;
    const char* error;
  } cases[] = {
      {"throws", "std", "Failed to parse: out of range"},
      {"throws", "other", "command failed"},
      {"throws_async", "std", "Failed to parse: out of range"},
      {"throws_async", "other", "command failed"},
  };
  for (auto& c : cases) {
    answers.clear();
    on_answer = [&] { loop.quit(); };
    ASSERT_TRUE(call(c.cmd, {{"how", c.how}}));
    // The sync commands have already answered, and so called quit(), before the loop starts. This
    // counts on a quit made early still ending the run.
    ASSERT_TRUE(loop.run_until_quit()) << c.cmd << " " << c.how << " never answered";
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0]) << c.cmd << " " << c.how;
    EXPECT_EQ(answers[0].error(), c.error) << c.cmd << " " << c.how;
  }
  on_answer = [] {};
  answers.clear();
  ASSERT_TRUE(call("echo", {{"path", "/after"}}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]);
}

TEST_F(Fixture, ADeferredCommandAnswersOnceWhenItsReplyIsCalled) {
  // Keeps a copy of the Reply beyond the body's return. Copies share one done flag, so whichever
  // is called first uses up the answer.
  std::optional<Reply<int>> held;
  reg.deferred("later", {"n"}, [&](CallContext&, Reply<int> reply, int n) {
    ++body_runs;
    if (n < 0) throw std::runtime_error("Failed to wait: negative");
    held = reply;
  });
  ASSERT_TRUE(call("later", {{"n", 1}}));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(held);
  (*held)(7);
  (*held)(8);  // a second answer is dropped
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0], 7);

  // The body throws before it reaches `held = reply`, so the handler answers through its own
  // Reply. That reply has fresh state and is not blocked by the first call's used one.
  ASSERT_TRUE(call("later", {{"n", -1}}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].error(), "Failed to wait: negative");
  ASSERT_TRUE(call("later", Json::object()));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].error(), "invalid args `n` for command `later`: command later missing required key n");
  // Two runs for three calls: the one without `n` failed in decoding.
  EXPECT_EQ(body_runs, 2);
}

// A plugin command sees the plugin the bridge found for it and its grant's
// scope; without that plugin it is not available.
TEST_F(Fixture, APluginCommandGetsItsPluginAndScope) {
  struct Probe : ShellPlugin {
    std::string name() const override { return "probe"; }
  };
  struct Other : ShellPlugin {
    std::string name() const override { return "other"; }
  };
  // plugin_as is a dynamic_cast, so a plugin of another type and a null pointer end in the same
  // error.
  reg.sync("plugin:probe|scope", {}, [](CallContext& ctx) -> Result<std::vector<std::string>> {
    TRY(ctx.plugin_as<Probe>());
    return ctx.scope;
  });
  Probe probe;
  Other other;
  for (ShellPlugin* plugin :
       {static_cast<ShellPlugin*>(&probe), static_cast<ShellPlugin*>(&other), static_cast<ShellPlugin*>(nullptr)}) {
    // Built by hand because call() sets no plugin or scope. The values follow the member order of
    // Invoke: the empty braces after the reply are channel_send, then come the plugin, its command
    // scope and the plugin-wide scope.
    Invoke inv{"plugin:probe|scope",
               Json::object(),
               "main",
               [this](Result<Json> r) { answers.push_back(std::move(r)); },
               {},
               plugin,
               {"http://*"},
               {}};
    ASSERT_TRUE(reg.dispatch(app, std::move(inv)));
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(*answers[0], Json::array({"http://*"}));
  for (int i : {1, 2}) EXPECT_EQ(answers[i].error(), "Command plugin:probe|scope is not available in this program");
}

TEST_F(Fixture, AJsonArgumentReachesTheBodyMovedNotCopied) {
  // The body sees the very string the caller's tree held: a copy would have
  // allocated a new one.
  std::vector<const std::string*> seen;
  // get_ref gives the string inside the tree itself, so its address shows whether the value was
  // moved or copied.
  auto text_of = [](const Json& j) { return &j.at("text").get_ref<const std::string&>(); };
  reg.sync("take", {"value", "maybe"}, [&](CallContext&, Json value, std::optional<Json> maybe) -> Result<Json> {
    seen.push_back(text_of(value));
    if (maybe) seen.push_back(text_of(*maybe));
    return Json(value.at("n"));
  });
  Json args = {{"value", {{"text", std::string(1 << 20, 'v')}, {"n", 1}}},
               {"maybe", {{"text", std::string(1 << 20, 'm')}}}};
  // Taken before the move into call(). Moving a JSON value hands over its heap string, so the
  // address survives each step down to the body.
  std::vector<const std::string*> sent = {text_of(args["value"]), text_of(args["maybe"])};
  ASSERT_TRUE(call("take", std::move(args)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0], 1);
  // Compares addresses alone. The arguments are gone by now, so these pointers must not be
  // followed.
  EXPECT_EQ(seen, sent);
}

TEST(Registry, RefusesDuplicateEventsAndGeneratesCamelCaseBindings) {
  CommandRegistry reg;
  ASSERT_TRUE(reg.event<std::nullptr_t>("loading-window-complete"));
  // The name alone decides: the same payload type does not make a second registration acceptable.
  auto dup = reg.event<std::nullptr_t>("loading-window-complete");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Another event with name loading-window-complete is already registered!");
  reg.sync("open_path", {"path", "app_name"},
           [](CallContext&, std::string, std::optional<std::string>) -> Result<void> { return {}; });
  auto ts = reg.bindings_ts();
  // A host command's optional argument is typed `string | null` without a question mark, so the
  // page has to pass it. Only plugin commands may leave trailing ones out.
  EXPECT_NE(ts.find("openPath: (path: string, appName: string | null): Promise<null> => invoke<null>(\"open_path\", "
                    "{ path, appName })"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("loadingWindowComplete: makeEvent<null>(\"loading-window-complete\")"), std::string::npos);
}

// Plugin commands are grouped by plugin; a trailing optional argument may be
// left out, and a reserved word still reaches the wire under its own key.
TEST(Registry, GeneratesPluginBindingsByPlugin) {
  CommandRegistry reg;
  reg.sync("open_path", {"path"}, [](CallContext&, std::string) -> Result<void> { return {}; });
  reg.sync("plugin:deep-link|get_current", {},
           [](CallContext&) -> Result<std::optional<std::vector<std::string>>> { return std::nullopt; });
  reg.sync("plugin:opener|open_path", {"path", "with"},
           [](CallContext&, std::string, std::optional<std::string>) -> Result<void> { return {}; });
  auto ts = reg.bindings_ts();
  auto plugins = ts.find("export const pluginCommands = {\n");
  ASSERT_NE(plugins, std::string::npos) << ts;
  // Host commands are written before the plugin block, so the plain open_path must show up ahead
  // of it. The later searches start at that block and cannot match host text.
  EXPECT_LT(ts.find("invoke<null>(\"open_path\""), plugins) << ts;
  EXPECT_NE(ts.find("  deepLink: {\n    getCurrent: (): Promise<(string)[] | null> => invoke<(string)[] | null>("
                    "\"plugin:deep-link|get_current\", {}),\n  },\n",
                    plugins),
            std::string::npos)
      << ts;
  // `path` is the last required argument, so `with` at index 1 is trailing and gets the question
  // mark. As a reserved word it becomes the parameter `with_`, while the object sent keeps the key
  // `with`.
  EXPECT_NE(ts.find("  opener: {\n    openPath: (path: string, with_?: string | null): Promise<null> => "
                    "invoke<null>(\"plugin:opener|open_path\", { path, with: with_ }),\n  },\n",
                    plugins),
            std::string::npos)
      << ts;
}

// A constant reaches the page as a quoted literal, whatever its text holds.
TEST(Registry, GeneratesConstantsAsQuotedLiterals) {
  CommandRegistry reg;
  reg.constant("STORE", "a \"b\".dat");
  // The value is written as a JSON string, which escapes the inner quotes. The newlines on both
  // sides pin a whole line.
  EXPECT_NE(reg.bindings_ts().find("\nexport const STORE = \"a \\\"b\\\".dat\";\n"), std::string::npos)
      << reg.bindings_ts();
}

}  // namespace
}  // namespace halvi::ipc
