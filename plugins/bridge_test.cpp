// The plugins behind the real IPC bridge and the compiled-in capability
// tables: what a page may call, what is refused before a plugin is reached,
// and what each plugin refuses within its scope.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/ipc_scheme.hpp"
#include "gtk/testing/bridge_call.hpp"
#include "persistence/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/testing/test_loop.hpp"
#include "plugins/http_plugin.hpp"
#include "plugins/opener_plugin.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/resources.hpp"
#include "plugins/store_plugin.hpp"
#include "plugins/window_plugin.hpp"

namespace halvi::plugins {
namespace {

namespace fs = std::filesystem;

// The bridge is built with this key and call() sends it by default; a test passes another one to
// see it refused.
constexpr const char* KEY = "k3y";
constexpr const char* PAGE = "halvi-app://localhost/";

// Members are built in the order they are declared and use those above them: loop takes rt, app
// takes dir and rt, and bridge takes app and registry. Moving one up would hand over an object
// that is not constructed yet.
struct Bridge : ::testing::Test {
  Runtime rt{2, 2};
  testing::TestLoop loop{rt};
  // The process id keeps test processes running side by side apart. Tests within one process share
  // the path, which is why TearDown removes it.
  fs::path dir = fs::temp_directory_path() / ("halvi-plugins-" + std::to_string(::getpid()));
  App app{"test.app", AppPaths{dir / "data", dir / "data", dir / "config", dir / "logs"}, rt};
  ipc::CommandRegistry registry;
  gtk::IpcBridge bridge{app, registry, config::CapabilityTable::compiled_in(), KEY, {"halvi-app://localhost"}};
  // What the fake launcher was asked to open, in order: the URI and, if one was named, the program
  // to open it with.
  std::vector<std::pair<std::string, std::optional<std::string>>> launched;
  // Held here as well as by the bridge, because some tests talk to these two plugins directly,
  // through on_exit and observe_releases.
  std::shared_ptr<HttpPlugin> http = std::make_shared<HttpPlugin>();
  std::shared_ptr<StorePlugin> store = std::make_shared<StorePlugin>();

  // The store registry belongs to the process, not to the fixture, so it is reset before and after
  // each test; otherwise a store from an earlier test could turn up under the same path.
  void SetUp() override {
    fs::create_directories(dir / "data");
    persistence::StoreRegistry::shared().reset();
    register_plugin_commands(registry);
    // Records the request and reports success, so an allowed call is seen to get this far while
    // nothing is opened on the machine running the tests.
    Launcher fake = [this](const std::string& uri, const std::optional<std::string>& with) -> Result<void> {
      launched.emplace_back(uri, with);
      return {};
    };
    // The opener and shell plugins get the same table as the bridge, so both the command check and
    // the scope check run against the compiled-in rules.
    const auto& caps = config::CapabilityTable::compiled_in();
    bridge.add_plugin(std::make_shared<OpenerPlugin>(caps, fake));
    bridge.add_plugin(std::make_shared<ShellOpenPlugin>(caps, fake));
    bridge.add_plugin(store);
    bridge.add_plugin(http);
    bridge.add_plugin(std::make_shared<OsPlugin>());
    bridge.add_plugin(std::make_shared<ResourcesPlugin>());
  }
  void TearDown() override {
    persistence::StoreRegistry::shared().reset();
    fs::remove_all(dir);
  }

  // One call as the page makes it; answers {"ok": …} or {"err": …}.
  Json call(const std::string& cmd, Json args = Json::object(), const std::string& page = PAGE,
            const std::string& key = KEY) {
    return gtk::testing::bridge_call(bridge, loop, page, gtk::testing::bridge_message(cmd, args.dump(), key));
  }
  // The error text of a call. A call that succeeds gives "answered" and the reply instead, so a
  // comparison with the expected error fails with the actual answer in view.
  std::string err(const std::string& cmd, Json args = Json::object()) {
    Json r = call(cmd, std::move(args));
    return r.contains("err") ? r["err"].get<std::string>() : "answered " + r.dump();
  }
};

// Each case is checked twice: by the reply the page gets and by whether the launcher was reached
// at all.
TEST_F(Bridge, OpenerAndShellOpenOnlyTheirSchemes) {
  struct Case {
    const char* cmd;
    const char* url;
    bool allowed;
  };
  // The capital HTTP shows that the scheme is matched without regard to case, and the line break
  // shows that an allowed scheme does not excuse the rest of the URL.
  const Case cases[] = {
      {"plugin:opener|open_url", "https://example.com/a?b=c", true},
      {"plugin:opener|open_url", "HTTP://example.com/", true},
      {"plugin:opener|open_url", "mailto:someone@example.com", true},
      {"plugin:opener|open_url", "tel:+123", true},
      {"plugin:opener|open_url", "file:///etc/passwd", false},
      {"plugin:opener|open_url", "javascript:alert(1)", false},
      {"plugin:opener|open_url", "https://example.com/\nX", false},
      {"plugin:shell|open", "https://example.com/", true},
      {"plugin:shell|open", "mailto:a@b.c", true},
      {"plugin:shell|open", "/usr/bin/xterm", false},
      {"plugin:shell|open", "file:///home/user/run.sh", false},
      {"plugin:shell|open", "smb://host/share", false},
  };
  for (auto& c : cases) {
    // Emptied for each case, so the expected count is simply one launch or none.
    launched.clear();
    // The two commands name their argument differently: the shell takes the target as "path", the
    // opener as "url".
    Json key = std::string(c.cmd) == "plugin:shell|open" ? Json{{"path", c.url}} : Json{{"url", c.url}};
    Json r = call(c.cmd, key);
    EXPECT_EQ(r.contains("ok"), c.allowed) << c.cmd << " " << c.url << " -> " << r.dump();
    EXPECT_EQ(launched.size(), c.allowed ? 1u : 0u) << c.url;
    if (!c.allowed) {
      EXPECT_NE(r["err"].get<std::string>().find("Not allowed to open"), std::string::npos);
    }
  }
}

TEST_F(Bridge, OpenPathWithinGlobsIncludingHiddenDirectories) {
  EXPECT_TRUE(call("plugin:opener|open_path", {{"path", "/home/u/.config/app/file.txt"}}).contains("ok"));
  EXPECT_TRUE(call("plugin:opener|open_path", {{"path", "/home/u/notes.md"}, {"with", "gedit"}}).contains("ok"));
  // Stops the test here if a launch is missing, since the next lines index both entries.
  ASSERT_EQ(launched.size(), 2u);
  // The plugin passes a path on as a file URI, although the same kind of URI is refused when the
  // page gives it to open_url.
  EXPECT_EQ(launched[0].first, "file:///home/u/.config/app/file.txt");
  EXPECT_EQ(launched[1].second, "gedit");
  EXPECT_NE(err("plugin:opener|open_path", {{"path", ""}}).find("Not allowed to open path"), std::string::npos);
}

// The two messages tell the cases apart: "not allowed" means the capability table has no such
// command, "not available" means the table permits it but no code answers it.
TEST_F(Bridge, RefusedBeforeAnyPluginOrNotAvailable) {
  // Not in the table: refused by the bridge itself.
  EXPECT_EQ(err("plugin:window|create"), "plugin:window|create not allowed. Command not found");
  EXPECT_EQ(err("plugin:fs|read_file"), "plugin:fs|read_file not allowed. Command not found");
  // Allowed, but nothing in this program builds it.
  EXPECT_EQ(err("plugin:updater|check"), "Command plugin:updater|check is not available in this program");
  // The fixture does add OsPlugin, so availability is decided for the single command and not for
  // the plugin as a whole.
  EXPECT_EQ(err("plugin:os|locale"), "Command plugin:os|locale is not available in this program");
  EXPECT_EQ(err("plugin:notification|get_pending"),
            "Command plugin:notification|get_pending is not available in this program");
  // A remote page reaches nothing.
  Json remote = call("plugin:os|os_type", Json::object(), "https://evil.example/");
  // The same command answers "linux" to the application's own page just below, so it is the sender
  // that causes this refusal.
  EXPECT_NE(remote["err"].get<std::string>().find("not the application's own"), std::string::npos);
  EXPECT_EQ(call("plugin:os|os_type")["ok"], "linux");
  EXPECT_EQ(call("plugin:os|platform")["ok"], "linux");
}

// The page's events reach the host's listeners and the pages (every page, or
// the one named); no plugin instance stands behind them.
TEST_F(Bridge, PageEventsReachTheHostAndTheNamedPages) {
  std::vector<Json> heard;
  app.listen("e2e-ping", [&](const Json& payload) { heard.push_back(payload); });
  std::vector<std::string> to_pages;
  // Stands in for the delivery to pages and writes each event down as one line of name, payload
  // and target.
  app.page_emitter = [&](const std::string& event, const Json& payload, const std::string& target) {
    to_pages.push_back(event + " " + payload.dump() + " to " + target);
  };
  EXPECT_EQ(call("plugin:event|emit", {{"event", "e2e-ping"}, {"payload", {{"n", 7}}}})["ok"], nullptr);
  EXPECT_EQ(call("plugin:event|emit", {{"event", "e2e-ping"}})["ok"], nullptr) << "a payload may be left out";
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "e2e-ping"}, {"payload", 1}})["ok"], nullptr);
  // The host hears all three events, the one addressed to the page "main" included, and a payload
  // that was left out arrives as null.
  EXPECT_EQ(heard, (std::vector<Json>{{{"n", 7}}, nullptr, 1}));
  // An empty target means every page, which is why the first two lines end right after "to ".
  EXPECT_EQ(to_pages, (std::vector<std::string>{"e2e-ping {\"n\":7} to ", "e2e-ping null to ", "e2e-ping 1 to main"}));
  EXPECT_NE(err("plugin:event|emit", {{"payload", 1}}).find("event"), std::string::npos) << "no event name";
  EXPECT_EQ(call("plugin:event|listen")["ok"], nullptr) << "listening is the page's own";
}

// The sender is judged by its document's origin, with the key: the app's own
// origin on another port or scheme, or the right key from elsewhere, gets
// nothing.
TEST_F(Bridge, OnlyTheAppsOriginWithTheKeyIsServed) {
  struct Case {
    std::string sender;
    std::string key;
    bool served;
  };
  // A route and a query do not matter, because only the origin is compared. The origins "null" and
  // empty are refused even with the right key, and the last case has the right origin with a wrong
  // key.
  std::vector<Case> cases = {
      {"halvi-app://localhost", KEY, true},
      {"halvi-app://localhost/some/route?q", KEY, true},
      {"http://127.0.0.1:4173", KEY, false},
      {"halvi-app://localhost:8080", KEY, false},
      {"halvi-asset://localhost", KEY, false},
      {"null", KEY, false},
      {"", KEY, false},
      {"halvi-app://localhost", "guessed", false},
  };
  for (const auto& c : cases) {
    Json r = call("plugin:os|os_type", Json::object(), c.sender, c.key);
    EXPECT_EQ(r.contains("ok"), c.served) << c.sender << " " << c.key << ": " << r.dump();
  }
}

// A hostile page flooding the bridge with huge refused calls: the log gets a
// few short lines naming its origin, then one count of the rest.
TEST_F(Bridge, RefusedCallsReachTheLogShortAndSeldom) {
  // Must exist before the calls below, so that it collects the records they write.
  log::Capture logs;
  // The command name is 1,048,577 bytes long: one "x" and 1,048,576 times "y".
  std::string huge = "x" + std::string(1 << 20, 'y');
  for (int i = 0; i < 12; ++i) {
    std::optional<std::string> reply;
    // Calls the bridge without the loop: the reply is checked as soon as handle() returns, so a
    // refusal has to be answered within the call itself.
    bridge.handle(
        "main", "http://127.0.0.1:4173", gtk::testing::bridge_message(huge, "{}", "guessed"),
        [&](std::string r) { reply = std::move(r); }, [](std::uint64_t, Json) {});
    ASSERT_TRUE(reply);
    // The reply must not echo the whole command name back, which alone is over a megabyte.
    EXPECT_LT(reply->size(), 1000u);
  }
  std::size_t lines = 0, bytes = 0;
  for (const auto& r : logs.records()) {
    if (r.message != "Refused IPC call") continue;
    ++lines;
    for (const auto& [k, v] : r.fields) {
      // Adds up the field values of all the refusal lines; the sum is held under 5000 bytes below,
      // so a single uncut name would fail the test.
      bytes += v.size();
      if (k == "origin") {
        EXPECT_EQ(v, "http://127.0.0.1:4173");
      }
    }
  }
  EXPECT_GE(lines, 1u);
  // Twelve calls were refused, but five lines are the most that one burst may write.
  EXPECT_LE(lines, 5u);
  EXPECT_LT(bytes, 5 * 1000u);

  // After the interval a new burst is allowed, led by the count of the rest.
  gtk::IpcBridge::RefusalLog gate;
  // The gate is given its time as an argument, so the test moves the clock by adding to t0 and
  // never waits.
  auto t0 = std::chrono::steady_clock::now();
  std::size_t left_out = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.admit(t0, left_out));
  EXPECT_FALSE(gate.admit(t0 + std::chrono::seconds(1), left_out));
  EXPECT_FALSE(gate.admit(t0 + std::chrono::seconds(2), left_out));
  // Eleven seconds on, a line is admitted again and left_out is 2, for the two turned away at one
  // and two seconds.
  EXPECT_TRUE(gate.admit(t0 + std::chrono::seconds(11), left_out));
  EXPECT_EQ(left_out, 2u);
}

// The limit counts the bytes of text kept; the ellipsis and the full size come on top. In the last
// case nine letters fill bytes 0 to 8 and "é" bytes 9 and 10, so a cut at 10 would split it and
// only the nine letters stay, out of 9 + 2 + 1 = 12 bytes.
TEST(CutForLog, KeepsShortTextAndCutsLongTextAtACharacter) {
  EXPECT_EQ(gtk::cut_for_log("short", 10), "short");
  EXPECT_EQ(gtk::cut_for_log("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(gtk::cut_for_log("abcdefghijk", 10), "abcdefghij… (11 bytes)");
  // "é" is two bytes; a cut inside it steps back before it.
  EXPECT_EQ(gtk::cut_for_log("abcdefghi\xC3\xA9z", 10), "abcdefghi… (12 bytes)");
}

TEST_F(Bridge, HttpScopeAllowsOnlyHttpAndHttps) {
  auto fetch = [&](const std::string& url) {
    return call(
        "plugin:http|fetch",
        {{"clientConfig",
          {{"method", "GET"}, {"url", url}, {"headers", Json::array()}, {"data", nullptr}, {"redirect", "follow"}}}});
  };
  // A permitted URL is answered with a number, the rid that the later calls pass on; the status
  // only comes with fetch_send.
  for (const char* ok : {"http://127.0.0.1:4096/global/event", "https://example.com/", "http://localhost/"})
    EXPECT_TRUE(fetch(ok)["ok"].is_number_unsigned()) << ok;
  for (const char* bad : {"file:///etc/passwd", "ftp://example.com/", "halvi-app://localhost/index.html", "data:,x"}) {
    Json r = fetch(bad);
    ASSERT_TRUE(r.contains("err")) << bad;
    // The refusal repeats the URL exactly as the page gave it.
    EXPECT_EQ(r["err"], std::string("url not allowed on the configured scope: ") + bad);
  }
  EXPECT_EQ(err("plugin:http|fetch_send", {{"rid", 9999}}), "Invalid resource id: 9999");
}

TEST_F(Bridge, StoreRoundTripSharesTheRegistryAndFreesItsResource) {
  Json rid = call("plugin:store|load",
                  {{"path", "default.dat"}, {"options", {{"autoSave", false}, {"defaults", Json::object()}}}})["ok"];
  ASSERT_TRUE(rid.is_number_unsigned());
  // Adds the store's rid to the arguments, as each call on an open store needs it.
  auto with = [&](Json args) {
    args["rid"] = rid;
    return args;
  };
  EXPECT_TRUE(call("plugin:store|get", with({{"key", "a"}}))["ok"].is_null());
  // The value is a string of three characters, quotes included. It has to come back as that string
  // and not be parsed into 1.
  call("plugin:store|set", with({{"key", "a"}, {"value", "\"1\""}}));
  call("plugin:store|set", with({{"key", "b"}, {"value", {{"n", 2}}}}));
  EXPECT_EQ(call("plugin:store|get", with({{"key", "a"}}))["ok"], "\"1\"");
  EXPECT_EQ(call("plugin:store|keys", with({}))["ok"], Json::array({"a", "b"}));
  EXPECT_EQ(call("plugin:store|length", with({}))["ok"], 2);
  // delete answers whether the key was there, so the second attempt gives false.
  EXPECT_EQ(call("plugin:store|delete", with({{"key", "b"}}))["ok"], true);
  EXPECT_EQ(call("plugin:store|delete", with({{"key", "b"}}))["ok"], false);
  EXPECT_EQ(call("plugin:store|save", with({})), Json({{"ok", nullptr}}));
  // The host's own code sees the same object the page wrote to.
  auto shared = persistence::StoreRegistry::shared().find(dir / "data" / "default.dat");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get("a"), Json("\"1\""));
  auto reread = persistence::KvStore::load(dir / "data" / "default.dat");
  ASSERT_TRUE(reread);
  // Read from the file as a separate object, so this shows what save wrote: "b" was deleted before
  // it and only "a" is left.
  EXPECT_EQ((*reread)->keys(), std::vector<std::string>{"a"});

  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).contains("ok"));
  EXPECT_EQ(err("plugin:store|get", with({{"key", "a"}})), "Invalid resource id: " + rid.dump());
  // Names outside the data directory never reach the file system.
  for (const char* bad : {"../escape.dat", "/etc/passwd", "sub/x.dat", "notes.txt"})
    EXPECT_EQ(err("plugin:store|load", {{"path", bad}, {"options", Json::object()}}), "Invalid store name") << bad;
}

TEST_F(Bridge, StoreValuesASetDeleteOrClearLetsGoAreFreedOffTheMainThread) {
  std::mutex mutex;
  std::condition_variable freed;
  // Filled by the observer on other threads and read by the test, so mutex guards it and freed
  // announces each new entry.
  std::vector<std::pair<std::thread::id, Json>> released;
  store->observe_releases([&](const Json& value) {
    std::lock_guard lock(mutex);
    released.emplace_back(std::this_thread::get_id(), value);
    freed.notify_all();
  });
  Json rid = call("plugin:store|load", {{"path", "big.dat"}, {"options", nullptr}})["ok"];
  ASSERT_TRUE(rid.is_number_unsigned());
  Json tree = {{"sessions", Json::array({{{"text", std::string(1 << 20, 'a')}}})}};
  Json none = nullptr;  // nothing let go, or only a number freed where it is
  struct Step {
    const char* cmd;
    Json args;
    Json answer;
    Json frees;
  };
  // The steps build on each other, and frees names the value that a step pushes out. The second
  // step replaces tree by 7, so tree is freed; the third replaces only a number, so nothing is
  // reported. clear lets go of everything as one object, with the number "a" inside it.
  const Step steps[] = {
      {"set", {{"key", "sessions"}, {"value", tree}}, nullptr, none},  // replaces nothing
      {"set", {{"key", "sessions"}, {"value", 7}}, nullptr, tree},
      {"set", {{"key", "sessions"}, {"value", "second"}}, nullptr, none},
      {"set", {{"key", "sessions"}, {"value", tree}}, nullptr, "second"},
      {"delete", {{"key", "sessions"}}, true, tree},
      {"delete", {{"key", "sessions"}}, false, none},
      {"set", {{"key", "n"}, {"value", 1}}, nullptr, none},
      {"delete", {{"key", "n"}}, true, none},
      {"set", {{"key", "a"}, {"value", 1}}, nullptr, none},
      {"set", {{"key", "b"}, {"value", tree}}, nullptr, none},
      {"clear", Json::object(), nullptr, {{"a", 1}, {"b", tree}}},
      {"clear", Json::object(), nullptr, none},  // an empty store
      {"set", {{"key", "sessions"}, {"value", tree}}, nullptr, none},
  };
  std::vector<Json> expected;
  for (const auto& step : steps) {
    Json args = step.args;
    args["rid"] = rid;
    EXPECT_EQ(call(std::string("plugin:store|") + step.cmd, args), Json({{"ok", step.answer}}))
        << step.cmd << " " << step.args.dump().substr(0, 80);
    // Four steps free something: two release tree, one "second" and one the cleared object.
    if (!step.frees.is_null()) expected.push_back(step.frees);
  }
  std::unique_lock lock(mutex);
  // The releases may come after the replies, so the test waits for the expected number, for at
  // most thirty seconds. The wait gives up the mutex meanwhile, which lets the observer add its
  // entries.
  ASSERT_TRUE(freed.wait_for(lock, std::chrono::seconds(30), [&] { return released.size() >= expected.size(); }));
  std::vector<Json> values;
  for (auto& [thread, value] : released) {
    // Calls are served on the test's own thread, which plays the main thread here; a value freed
    // on it would hold up the page.
    EXPECT_NE(thread, std::this_thread::get_id());
    values.push_back(value);
  }
  lock.unlock();
  // The pool may free them in any order.
  std::sort(values.begin(), values.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected);
  // The store itself holds what was set last, as before.
  auto shared = persistence::StoreRegistry::shared().find(dir / "data" / "big.dat");
  ASSERT_TRUE(shared);
  // Only the last step's value remains, since clear had emptied the store just before it.
  EXPECT_EQ(shared->entries(), (std::vector<std::pair<std::string, Json>>{{"sessions", tree}}));
  EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "sessions"}})["ok"], tree);
}

TEST_F(Bridge, FetchStreamsTheBodyInBase64AndFreesTheRequest) {
  httplib::Server server;
  server.Get("/text",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("hello body", "text/plain"); });
  // The provider never reports an end, so the server keeps sending the same nine bytes and the
  // body stays open until it is cancelled.
  server.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [](size_t, httplib::DataSink& sink) { return sink.write("data: x\n\n", 9); });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The server needs a thread of its own because the test's thread is busy inside call(). The port
  // is bound before that, so its number is already known.
  std::thread thread([&] { server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Takes a request through both steps: fetch gives the rid, and fetch_send gives the head for it.
  auto open = [&](const std::string& path) {
    Json config = {{"method", "GET"},
                   {"url", "http://127.0.0.1:" + std::to_string(port) + path},
                   {"headers", Json::array()},
                   {"data", nullptr},
                   {"redirect", "follow"}};
    Json rid = call("plugin:http|fetch", {{"clientConfig", config}})["ok"];
    Json head = call("plugin:http|fetch_send", {{"rid", rid}})["ok"];
    return std::pair{rid, head};
  };

  auto [rid, head] = open("/text");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["rid"], rid);
  EXPECT_TRUE(head["headers"].is_array());
  std::string body;
  // Each read gives one piece of the body in base64, and null marks the end.
  for (Json chunk; !(chunk = call("plugin:http|fetch_read_body", {{"rid", rid}})["ok"]).is_null();)
    body += *base64_decode(chunk.get<std::string>());
  EXPECT_EQ(body, "hello body");
  // The finished body has freed its request.
  EXPECT_EQ(err("plugin:http|fetch_read_body", {{"rid", rid}}), "Invalid resource id: " + rid.dump());

  auto [stream, stream_head] = open("/events");
  EXPECT_EQ(stream_head["status"], 200);
  // One piece is enough to show that the stream delivers while it is still open; waiting for its
  // end would never finish.
  EXPECT_FALSE(call("plugin:http|fetch_read_body", {{"rid", stream}})["ok"].is_null());
  EXPECT_EQ(call("plugin:http|fetch_cancel_body", {{"rid", stream}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(err("plugin:http|fetch_read_body", {{"rid", stream}}), "Invalid resource id: " + stream.dump());
  http->on_exit(app);  // its cached connections would hold the server's stop
  server.stop();
  // A thread that is still joinable when destroyed ends the process, so it is joined here once
  // stop() lets the listener return.
  thread.join();
}

// The page reads a body through the IPC scheme by the URL of its head: its
// own window gets the bytes as sent, in order, then the end, which frees the
// request; another window's read is refused and takes nothing from the body.
TEST_F(Bridge, FetchBodyIsReadByItsWindowAloneAndByteForByte) {
  // Bytes that are not valid UTF-8 stand at both ends: FF and FE, C3 without its second byte, a
  // lone 80, and an encoded surrogate. Any step that treated the body as text would change them.
  // The whole is 7 + 3,145,728 + 4 bytes long.
  std::string sent = std::string("a\xff\xfe\xc3(\x80 ") + std::string(3 << 20, 'e') + "\n\xed\xa0\x80";
  httplib::Server server;
  server.Get("/bytes", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sent, "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  Json config = {{"method", "GET"},
                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/bytes"},
                 {"headers", Json::array()},
                 {"data", nullptr},
                 {"redirect", "follow"}};
  Json rid = call("plugin:http|fetch", {{"clientConfig", config}})["ok"];
  Json head = call("plugin:http|fetch_send", {{"rid", rid}})["ok"];
  ASSERT_TRUE(head["body"].is_string()) << head.dump();
  std::string url = head["body"].get<std::string>();
  const std::string prefix = "halvi-ipc://localhost/body/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The rest of the URL after the prefix is the token, and the scheme finds the body by it and not
  // by the rid.
  std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);

  auto& bodies = gtk::SchemeBodies::shared();
  // One read as the scheme makes it, for `window`; nothing when refused.
  auto read = [&](const std::string& window) -> std::optional<gtk::SchemeBodies::Chunk> {
    // The chunk may be delivered on another thread, so it is posted to the main loop, which stores
    // it and quits. got is therefore only touched on the test's thread.
    std::optional<gtk::SchemeBodies::Chunk> got;
    if (!bodies.read(token, window, [&](gtk::SchemeBodies::Chunk c) {
          rt.post_main([&, c = std::move(c)] {
            got = c;
            loop.quit();
          });
        }))
      return std::nullopt;
    // Checks got again after each quit, and turns a loop that runs into its time limit into an
    // error chunk instead of hanging.
    while (!got)
      if (!loop.run_until_quit()) return gtk::SchemeBodies::Chunk(fail("never answered"));
    return got;
  };
  EXPECT_EQ(read("other"), std::nullopt);
  // A token of the same length with its characters shifted by one is refused even for the right
  // window, and its callback must not run.
  EXPECT_FALSE(bodies.read(token.substr(1) + "0", "main", [](gtk::SchemeBodies::Chunk) { ADD_FAILURE(); }));
  std::string body;
  for (;;) {
    // Three layers to unwrap: chunk is empty if the read was refused, *chunk holds an error if it
    // failed, and **chunk is empty at the end of the body. ***chunk is the bytes.
    auto chunk = read("main");
    ASSERT_TRUE(chunk && *chunk) << (chunk ? chunk->error() : "refused");
    if (!**chunk) break;
    EXPECT_FALSE((**chunk)->empty());
    body += ***chunk;
    // A foreign window between the reads still takes nothing.
    EXPECT_EQ(read("other"), std::nullopt);
  }
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not three megabytes of
  // data.
  EXPECT_TRUE(body == sent) << body.size() << " of " << sent.size() << " bytes";
  // The end freed the request and forgot its token.
  EXPECT_EQ(err("plugin:http|fetch_cancel_body", {{"rid", rid}}), "Invalid resource id: " + rid.dump());
  // The window that owned the body is refused as well now, because the token no longer leads
  // anywhere.
  EXPECT_EQ(read("main"), std::nullopt);

  // A cancelled body forgets its token at once.
  rid = call("plugin:http|fetch", {{"clientConfig", config}})["ok"];
  head = call("plugin:http|fetch_send", {{"rid", rid}})["ok"];
  token = head["body"].get<std::string>().substr(prefix.size());
  // Cancelling goes by the rid, yet the token has to stop working too, although nothing of this
  // body was read.
  EXPECT_EQ(call("plugin:http|fetch_cancel_body", {{"rid", rid}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(read("main"), std::nullopt);
  // Comes before stop() for the same reason as in the test above: connections kept open would hold
  // the server.
  http->on_exit(app);
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace halvi::plugins
