// IPC round trip from a page through our bridge (bridge script, IpcBridge,
// command registry) against a bare page on the carriers the bridge must use,
// in the same binary and run, the two taking turns (bench/paired.hpp): a
// no-op command (floor: a script message whose handler echoes it) and a
// 1 MiB string payload echoed by a sync and by an async command (floor: the
// JSON posted to a scheme handler, the bridge's carrier above 64 KiB, that
// reads the body off the main thread, parses it with the bridge's parser and
// encodes the answer with its encoder, then answers on the main thread). Then store_asset of a 4 MiB image from the
// page (floor: the same base64 posted raw to a scheme handler that runs the
// same host function off the main thread), with the longest time the main
// loop went without a turn meanwhile (a 1 ms heartbeat; the gap includes it),
// and 200 small images fetched from the asset scheme by the page against the
// scheme's handler answering the same requests alone. WebKit's own share of
// the store is shown apart: the same message posted to a handler that
// answers at once without reading it, and of that the page's building of it.
// Last, the longest main-loop gap while the page sends a 7 MB value through
// plugin:store|set.
// Run under a display, on a real disk (HALVI_BENCH_DIR, default the working
// directory): xvfb-run -a build/bench/halvi_ipc_bench [rounds]
// Prints per-call times and the ratios.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
#include "bench/scheme_io.hpp"
#include "config/capabilities.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/ipc_scheme.hpp"
#include "persistence/asset_commands.hpp"
#include "persistence/asset_scheme.hpp"
#include "persistence/assets.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/ipc_wire.hpp"
#include "platform/runtime.hpp"
#include "plugins/store_plugin.hpp"

namespace {

using namespace halvi;
namespace fs = std::filesystem;

constexpr const char* SCHEME = "halvi-app";
constexpr const char* PAGE = "halvi-app://localhost/bench.html";
constexpr const char* KEY = "bench-key";
constexpr int NOOP_CALLS = 2000;
constexpr int ECHO_CALLS = 40;
constexpr int WARMUP = 100;
constexpr int ASSET_CALLS = 10;
constexpr int ASSET_BYTES = 4 << 20;
constexpr int SCHEME_IMAGES = 200;
constexpr int SCHEME_ROUNDS = 10;
constexpr int SET_CALLS = 5;
constexpr int SET_BYTES = 7000000;

// The page loops the calls and posts its timings to "result". `call(cmd,
// args)` is the only thing that differs between the two modes.
// The page loops the calls and posts its timings to "result". Only the
// carriers differ between the two modes.
constexpr const char* PAGE_HTML = R"HTML(<!doctype html><html><body><script>
(async function () {
  var NAMES = @NAMES@;
  var bare = !window.__HALVI_IPC__;
  var handler = window.webkit.messageHandlers.halvi;
  var mark = window.webkit.messageHandlers.mark;
  function call(cmd, args) { return window.__HALVI_IPC__.invoke(cmd, args); }
  function posted(url, body) {
    return fetch(url, { method: "POST", body: body, cache: "no-store" }).then(function (res) {
      if (!res.ok) throw new Error(url + ": " + res.status);
      return res.text();
    });
  }
  var noopCall = bare ? function () {
    return handler.postMessage(JSON.stringify({ cmd: "bench_noop", args: {} })).then(function (r) {
      return JSON.parse(r).args;
    });
  } : function () { return call("bench_noop", {}); };
  function echoCall(cmd) {
    if (!bare) return function (args) { return call(cmd, args); };
    return function (args) {
      return posted("@FLOOR@echo", JSON.stringify(args)).then(function (r) { return JSON.parse(r).ok; });
    };
  }
  var storeCall = bare ? function (args) { return posted("@FLOOR@store?" + args.mime, args.data); }
                       : function (args) { return call("store_asset", args); };
  var payload = "x".repeat(1 << 20);
  async function loop(n, fn, args, check) {
    var t0 = performance.now();
    for (var i = 0; i < n; i++) {
      var r = await fn(args);
      if (check && r.length !== payload.length) throw new Error("bad echo");
    }
    return (performance.now() - t0) * 1000 / n;
  }
  // A fresh image per call (a stored one would be reused), made before its
  // call is timed; the same generator as the host side's.
  function image(i) {
    var bytes = new Uint8Array(@ASSET_BYTES@);
    var x = (Math.imul(i + 1, 2654435761) + 1) >>> 0;
    for (var k = 0; k < bytes.length; k++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      bytes[k] = x >>> 24;
    }
    var s = "";
    for (var k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
    return btoa(s);
  }
  // Each page load stores images no earlier one stored.
  var salt = Math.floor(Math.random() * 1e9);
  async function store(n) {
    var total = 0;
    for (var i = 0; i < n; i++) {
      var data = image(salt + i);
      mark.postMessage("asset");
      var t0 = performance.now();
      var url = await storeCall({ mime: "image/png", data: data });
      total += performance.now() - t0;
      mark.postMessage("stop");
      if (typeof url !== "string" || url.indexOf("halvi-asset:") !== 0) throw new Error("bad asset url " + url);
    }
    return total * 1000 / n;
  }
  // The message the runtime would send for a store, posted where nothing reads it.
  // Answers the whole and, of it, the building of the message.
  async function transport(n) {
    var total = 0, build = 0;
    for (var i = 0; i < n; i++) {
      var data = image(salt + n + i);
      var t0 = performance.now();
      var message = JSON.stringify({ cmd: "store_asset", key: "" }) + "\n" + JSON.stringify({ mime: "image/png", data: data });
      build += performance.now() - t0;
      var res = await fetch("@SINK@", { method: "POST", body: message, cache: "no-store" });
      await res.text();
      total += performance.now() - t0;
    }
    return [total * 1000 / n, build * 1000 / n];
  }
  // Every image of the list at once, as a page showing them does; per round.
  async function images(rounds) {
    var t0 = performance.now();
    for (var r = 0; r < rounds; r++) {
      var bodies = await Promise.all(NAMES.map(function (n) {
        return fetch("halvi-asset://localhost/" + n, { cache: "no-store" }).then(function (res) {
          if (!res.ok) throw new Error("image " + n + ": " + res.status);
          return res.arrayBuffer();
        });
      }));
      if (bodies.length !== NAMES.length) throw new Error("bad image count");
    }
    return (performance.now() - t0) * 1000 / rounds;
  }
  // A store value of the page's shape, some 7 MB of JSON: conversations of
  // messages with text, ids and times.
  function storeValue(round) {
    var sessions = [], size = 0, k = 0;
    while (size < @SET_BYTES@) {
      var messages = [];
      for (var m = 0; m < 6; m++) {
        var text = "Message " + k + "." + m + ": " + "lorem ipsum dolor sit amet, \"quoted\" \u00e9t\u00e9 ".repeat(4 + (k * 7 + m) % 9);
        messages.push({ id: "m-" + k + "-" + m, role: m % 2 ? "assistant" : "user", time: 1700000000000 + k * 1000 + m, text: text });
        size += text.length + 80;
      }
      sessions.push({ id: "s-" + k, title: "Session " + k, round: round, pinned: k % 5 === 0, messages: messages });
      k++;
    }
    return { sessions: sessions };
  }
  // The longest the page's thread went without a turn while `fn` ran: a
  // message loop ticking as fast as the page lets it.
  async function pageStall(fn) {
    var channel = new MessageChannel(), on = true, last = performance.now(), longest = 0;
    channel.port1.onmessage = function () {
      var now = performance.now();
      if (now - last > longest) longest = now - last;
      last = now;
      if (on) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    var t0 = performance.now();
    await fn();
    var took = performance.now() - t0;
    on = false;
    return [took, longest];
  }
  // The persistence layer's value is JSON text, set under its key: as a
  // string escaped into the arguments, as the JSON text that crosses as it
  // is, and (WebKit's copy of the text alone) the same text posted where
  // nothing reads it, in the bridge's pieces.
  async function storeSet(n) {
    var rid = await call("plugin:store|load", { path: "bench-store.dat" });
    var ways = {
      string: function (text) { return call("plugin:store|set", { rid: rid, key: "sessions", value: text }); },
      text: function (text) {
        return window.__HALVI_IPC__.invoke("plugin:store|set", { rid: rid, key: "sessions" }, { key: "value", text: text });
      },
      // In the bridge's pieces, one after another, as the set's text goes.
      post: async function (text) {
        for (var at = 0; at < text.length; at += @PIECE@) {
          var r = await fetch("@SINK@", { method: "POST", body: text.slice(at, at + @PIECE@), cache: "no-store" });
          await r.text();
        }
      }
    };
    var out = { bytes: 0 };
    for (var way in ways) out[way] = { ms: 0, stall: 0 };
    for (var i = 0; i < n; i++) {
      var text = JSON.stringify(storeValue(i));
      out.bytes = text.length;
      for (var way in ways) {
        if (way === "text") mark.postMessage("set");
        var [ms, stall] = await pageStall(function () { return ways[way](text); });
        if (way === "text") mark.postMessage("stop");
        out[way].ms += ms / n;
        out[way].stall = Math.max(out[way].stall, stall);
      }
    }
    return out;
  }
  try {
    // The no-op first, so the echo's large strings leave nothing behind for it.
    await loop(@WARMUP@, noopCall, {});
    mark.postMessage("noop");
    var noop = await loop(@NOOP@, noopCall, {});
    mark.postMessage("stop");
    await loop(5, echoCall("bench_echo"), { text: payload }, true);
    var echo = await loop(@ECHO@, echoCall("bench_echo"), { text: payload }, true);
    var echoAsync = await loop(@ECHO@, echoCall("bench_echo_async"), { text: payload }, true);
    var asset = await store(@ASSET_CALLS@);
    var [post, build] = bare ? [0, 0] : await transport(@ASSET_CALLS@);
    var scheme = bare ? 0 : (await images(1), await images(@SCHEME_ROUNDS@));
    var sets = bare ? null : await storeSet(@SET_CALLS@);
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ noop: noop, echo: echo, echoAsync: echoAsync,
      asset: asset, post: post, build: build, scheme: scheme, sets: sets }));
  } catch (e) {
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ error: String(e) }));
  }
})();
</script></body></html>)HTML";

std::string page_html(const std::vector<std::string>& names) {
  std::string s = PAGE_HTML;
  s.replace(s.find("@NAMES@"), 7, Json(names).dump());
  auto put = [&](const std::string& from, int v) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at))
      s.replace(at, from.size(), std::to_string(v));
  };
  put("@WARMUP@", WARMUP);
  put("@NOOP@", NOOP_CALLS);
  put("@ECHO@", ECHO_CALLS);
  put("@ASSET_BYTES@", ASSET_BYTES);
  put("@ASSET_CALLS@", ASSET_CALLS);
  put("@SCHEME_ROUNDS@", SCHEME_ROUNDS);
  put("@SET_CALLS@", SET_CALLS);
  put("@SET_BYTES@", SET_BYTES);
  put("@PIECE@", static_cast<int>(gtk::IPC_PIECE));
  for (auto at = s.find("@SINK@"); at != std::string::npos; at = s.find("@SINK@", at))
    s.replace(at, 6, std::string(SCHEME) + "://localhost/sink");
  for (auto at = s.find("@FLOOR@"); at != std::string::npos; at = s.find("@FLOOR@", at))
    s.replace(at, 7, std::string(SCHEME) + "://localhost/floor/");
  return s;
}

// The longest time the main loop went without a turn during one kind of
// call, and how long the main thread ran meanwhile: near zero when it was
// waiting for a processor (a loaded machine), not holding the loop. Of that,
// the longest our own code held the loop (the message handler, the IPC
// scheme's handler, the bridge, or a reply posted to the main thread), and
// how long the thread ran meanwhile.
struct Gap {
  double longest_us = 0, running_us = 0, ours_us = 0, ours_running_us = 0;
  void keep_worst(const Gap& g) {
    if (g.longest_us > longest_us) longest_us = g.longest_us, running_us = g.running_us;
    if (g.ours_us > ours_us) ours_us = g.ours_us, ours_running_us = g.ours_running_us;
  }
};

struct Timing {
  double noop_us = 0, echo_us = 0, echo_async_us = 0, asset_us = 0, post_us = 0, build_us = 0, scheme_us = 0;
  // Per way of setting (as a string, as JSON text, WebKit's post alone):
  // ms per call and the page's longest stall.
  double set_ms[3] = {}, set_stall_ms[3] = {}, set_bytes = 0;
  Gap asset_gap, set_gap;
  double noop_host_us = 0;
};

enum Watched { ASSET, SET, NOOP };

// Ticks every millisecond while the page's marked calls run; the longest
// gap between ticks is the longest the main loop was held.
struct Heartbeat {
  bool on = false;
  Watched which = ASSET;
  gint64 last = 0, last_cpu = 0;
  Gap gaps[3];
  // Main-thread time of the no-op calls in the host (handler, bridge, reply).
  double noop_host_us = 0;
  void note_ours(gint64 since, gint64 cpu_since, bool outermost);
};

gint64 thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<gint64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Heartbeat::note_ours(gint64 since, gint64 cpu_since, bool outermost) {
  double held = static_cast<double>(g_get_monotonic_time() - since);
  if (on && which == NOOP && outermost) noop_host_us += held;
  Gap& g = gaps[which];
  if (!on || held <= g.ours_us) return;
  g.ours_us = held;
  g.ours_running_us = static_cast<double>(thread_cpu_us() - cpu_since);
}

// Times one piece of our code on the main thread into `beat` (if any). A
// reply made inside the handler is timed inside it, and summed once.
int OURS_DEPTH = 0;
struct OursTimer {
  Heartbeat* beat;
  gint64 since = g_get_monotonic_time(), cpu_since = thread_cpu_us();
  explicit OursTimer(Heartbeat* b) : beat(b) { ++OURS_DEPTH; }
  ~OursTimer() {
    --OURS_DEPTH;
    if (beat) beat->note_ours(since, cpu_since, OURS_DEPTH == 0);
  }
};

// The heartbeat of the page being measured, for work posted to the main thread.
Heartbeat* CURRENT_BEAT = nullptr;

struct Run {
  bool bridged = false;
  gtk::IpcBridge* bridge = nullptr;
  gtk::HeldReplies* held = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Timing> timing;
  std::string error;
  Heartbeat beat;
};

void reply_with(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

using halvi::bench::finish_text;
using halvi::bench::read_request_body;

// Same reply plumbing as the shell: the reply object is kept until the
// bridge answers, which for these sync commands is at once.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
  OursTimer timer{&run->beat};
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (!run->bridged) {
    reply_with(reply, value, message);
    return TRUE;
  }
  auto* ref = webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::string_view origin, call;
  if (!gtk::split_relayed(message, origin, call)) origin = call = "";
  run->bridge->handle(
      "main", std::string(origin), std::string(call),
      [ref, ctx, run](std::string answer) {
        OursTimer timer{&run->beat};
        answer = run->held->reply_for("main", std::move(answer));
        JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
        webkit_script_message_reply_return_value(ref, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(ref);
        g_object_unref(ctx);
      },
      [](std::uint64_t, Json) {});
  return TRUE;
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  auto j = parse_json(text ? text : "");
  g_free(text);
  if (!j || j->contains("error"))
    run->error = j ? (*j)["error"].get<std::string>() : "unreadable result";
  else {
    Timing t;
    t.noop_us = (*j)["noop"].get<double>();
    t.echo_us = (*j)["echo"].get<double>();
    t.echo_async_us = (*j)["echoAsync"].get<double>();
    t.asset_us = (*j)["asset"].get<double>();
    t.post_us = (*j)["post"].get<double>();
    t.build_us = (*j)["build"].get<double>();
    t.scheme_us = (*j)["scheme"].get<double>();
    if (auto& sets = (*j)["sets"]; sets.is_object()) {
      const char* ways[] = {"string", "text", "post"};
      for (int w = 0; w < 3; ++w) {
        t.set_ms[w] = sets[ways[w]]["ms"].get<double>();
        t.set_stall_ms[w] = sets[ways[w]]["stall"].get<double>();
      }
      t.set_bytes = sets["bytes"].get<double>();
    }
    t.asset_gap = run->beat.gaps[ASSET];
    t.set_gap = run->beat.gaps[SET];
    t.noop_host_us = run->beat.noop_host_us / NOOP_CALLS;
    run->timing = t;
  }
  g_main_loop_quit(run->loop);
}

void on_mark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& b = static_cast<Run*>(data)->beat;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string_view what = text ? text : "";
  b.on = what == "asset" || what == "set" || what == "noop";
  if (b.on) b.which = what == "set" ? SET : what == "noop" ? NOOP : ASSET;
  // The gap counts from the call's start, not from the last tick before it.
  b.last = g_get_monotonic_time();
  b.last_cpu = thread_cpu_us();
  g_free(text);
}

// The scheme's handler alone answering one round of the page's requests,
// its answers handed over on this (main) thread; per round.
double scheme_alone_us(App& app, const std::vector<std::string>& names) {
  auto once = [&] {
    int answered = 0;
    for (auto& n : names)
      persistence::handle_asset_request(app, "halvi-asset://localhost/" + n, [&](persistence::AssetResponse r) {
        if (r.status != 200) std::fprintf(stderr, "image %s: %d\n", n.c_str(), r.status);
        ++answered;
      });
    while (answered < static_cast<int>(names.size())) g_main_context_iteration(nullptr, TRUE);
  };
  once();
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < SCHEME_ROUNDS; ++r) once();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / SCHEME_ROUNDS;
}

// The host function alone on the same image sizes, each stored anew.
double store_asset_alone_us(const fs::path& data_dir) {
  double total = 0;
  for (int i = 0; i < ASSET_CALLS; ++i) {
    std::string bytes(ASSET_BYTES, '\0');
    unsigned x = static_cast<unsigned>(i + 1) * 2654435761u + 1;
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string base64 = base64_encode(bytes);
    auto t0 = std::chrono::steady_clock::now();
    auto url = persistence::store_asset(data_dir, "image/png", base64);
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (!url) {
      std::fprintf(stderr, "store_asset failed: %s\n", url.error().c_str());
      std::exit(1);
    }
  }
  fs::remove_all(data_dir / "assets");
  return total / ASSET_CALLS;
}

Run measure(bool bridged, gtk::IpcBridge& bridge, gtk::HeldReplies& held) {
  Run run;
  run.bridged = bridged;
  run.bridge = &bridge;
  run.held = &held;
  run.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "halvi",
                                                                         bridged ? gtk::BRIDGE_WORLD : nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "result");
  webkit_user_content_manager_register_script_message_handler(ucm, "mark");
  g_signal_connect(ucm, "script-message-with-reply-received::halvi", G_CALLBACK(on_call), &run);
  g_signal_connect(ucm, "script-message-received::result", G_CALLBACK(on_result), &run);
  g_signal_connect(ucm, "script-message-received::mark", G_CALLBACK(on_mark), &run);
  guint beat = g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      [](gpointer data) -> gboolean {
        auto& b = static_cast<Run*>(data)->beat;
        gint64 now = g_get_monotonic_time(), cpu = thread_cpu_us();
        Gap& g = b.gaps[b.which];
        if (b.on && static_cast<double>(now - b.last) > g.longest_us) {
          g.longest_us = static_cast<double>(now - b.last);
          g.running_us = static_cast<double>(cpu - b.last_cpu);
        }
        b.last = now;
        b.last_cpu = cpu;
        return G_SOURCE_CONTINUE;
      },
      &run, nullptr);
  if (bridged) {
    auto scripts = gtk::bridge_scripts(KEY);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        scripts.relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        gtk::BRIDGE_WORLD, nullptr, nullptr);
    WebKitUserScript* page = webkit_user_script_new(scripts.page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    for (auto* us : {relay, page}) {
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
  }
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(run.view, PAGE);
  guint limit = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        run->error = "timed out";
        g_main_loop_quit(run->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  CURRENT_BEAT = &run.beat;
  g_main_loop_run(run.loop);
  CURRENT_BEAT = nullptr;
  g_source_remove(limit);
  g_source_remove(beat);
  g_signal_handlers_disconnect_by_data(ucm, &run);
  gtk_widget_destroy(window);
  g_object_unref(ucm);
  g_main_loop_unref(run.loop);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  Runtime rt{2, 2};
  rt.set_main_poster([](std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          OursTimer timer{CURRENT_BEAT};
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  });
  fs::path dir = bench::fresh_bench_dir("halvi-ipc-bench");
  App app{"bench.app", AppPaths{dir / "data", dir / "data", dir / "config", dir / "logs"}, rt};
  fs::create_directories(dir / "data");
  ipc::CommandRegistry registry;
  registry.sync("bench_noop", {}, [](ipc::CallContext&) -> Result<void> { return {}; });
  registry.sync("bench_echo", {"text"},
                [](ipc::CallContext&, std::string text) -> Result<std::string> { return text; });
  registry.async("bench_echo_async", {"text"},
                 [](ipc::CallContext&, std::string text) -> asio::awaitable<Result<std::string>> { co_return text; });
  register_asset_commands(registry);
  plugins::StorePlugin::register_commands(registry);
  gtk::IpcBridge bridge{app, registry, config::CapabilityTable::compiled_in(), KEY, {"halvi-app://localhost"}};
  bridge.add_plugin(std::make_shared<plugins::StorePlugin>());

  std::vector<std::string> names;
  for (int i = 0; i < SCHEME_IMAGES; ++i) {
    std::string bytes(8 * 1024, static_cast<char>(i));
    bytes[0] = static_cast<char>(i >> 8);
    auto path = persistence::write_asset(dir / "data", "image/png", base64_encode(bytes));
    if (!path) {
      std::fprintf(stderr, "write_asset failed: %s\n", path.error().c_str());
      return 1;
    }
    names.push_back(path->filename().string());
  }
  std::string html = page_html(names);
  // The asset and IPC schemes as the shell registers them: secure, CORS-enabled.
  auto* security = webkit_web_context_get_security_manager(webkit_web_context_get_default());
  for (const char* s : {SCHEME, "halvi-asset", gtk::IPC_SCHEME}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
  }
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), "halvi-asset",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* app = static_cast<App*>(data);
        g_object_ref(request);
        persistence::handle_asset_request(
            *app, webkit_uri_scheme_request_get_uri(request), [request](persistence::AssetResponse r) {
              GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
              GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
              g_bytes_unref(bytes);
              auto* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
              g_object_unref(stream);
              webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
              webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
              auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
              for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
              webkit_uri_scheme_response_set_http_headers(resp, headers);
              webkit_uri_scheme_request_finish_with_response(request, resp);
              g_object_unref(resp);
              g_object_unref(request);
            });
      },
      &app, nullptr);
  gtk::HeldReplies held;
  struct Carrier {
    gtk::IpcBridge& bridge;
    gtk::HeldReplies& held;
    Runtime& rt;
  } carrier{bridge, held, rt};
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), gtk::IPC_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* c = static_cast<Carrier*>(data);
        OursTimer timer{CURRENT_BEAT};
        gtk::serve_ipc_request(
            {c->bridge, c->held, c->rt, [c](std::function<void()> fn) { c->rt.post_main(std::move(fn)); }},
            {request, "main", [](std::uint64_t, Json) {}});
      },
      &carrier, nullptr);
  // The app's scheme: the page, WebKit's sink, and the floor's carriers.
  struct Floor {
    std::string& html;
    Runtime& rt;
    fs::path data_dir;
  } floor{html, rt, dir / "data"};
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* f = static_cast<Floor*>(data);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view floor = "halvi-app://localhost/floor/";
        if (!uri.starts_with(floor)) {
          finish_text(request, f->html, "text/html");
          return;
        }
        OursTimer timer{CURRENT_BEAT};
        std::string_view what = uri.substr(floor.size());
        if (what == "echo") {
          // What the path cannot skip: the read, the parse, taking the text
          // out, and the encoded answer, handed back on the main thread.
          g_object_ref(request);
          f->rt.post_blocking([f, request] {
            auto args = ipc::parse_wire_json(read_request_body(request));
            Result<Json> text = fail(args ? std::string() : args.error());
            if (args) text = Json(std::move((*args)["text"]));
            f->rt.post_main([request, answer = ipc::encode_reply(text)] {
              finish_text(request, answer, "application/json");
              g_object_unref(request);
            });
          });
          return;
        }
        // store?<mime>: the body read and stored off the main thread, the
        // answer handed back on it.
        std::string mime(what.substr(what.find('?') + 1));
        g_object_ref(request);
        f->rt.post_blocking([f, request, mime] {
          auto url = persistence::store_asset(f->data_dir, mime, read_request_body(request));
          std::string text = url ? *url : "error: " + url.error();
          f->rt.post_main([request, text = std::move(text)] {
            finish_text(request, text, "text/plain");
            g_object_unref(request);
          });
        });
      },
      &floor, nullptr);

  // The modes take turns, and each figure is kept per round; the host
  // function alone and the scheme's handler alone are shown for scale.
  bench::Pair noop{"no-op command (us)", {}, {}}, echo{"1 MiB string echo (us)", {}, {}},
      echo_async{"1 MiB echo, async (us)", {}, {}}, asset{"4 MiB store_asset (us)", {}, {}};
  std::vector<double> alone, post, build, scheme_page, set_ms[3], set_stall[3], noop_host[2];
  Gap asset_gap, set_gap;
  double set_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(store_asset_alone_us(dir / "data"));
    Timing t[2];
    auto one = [&](bool bridged) {
      Run run = measure(bridged, bridge, held);
      if (!run.timing) {
        std::fprintf(stderr, "%s run failed: %s\n", bridged ? "bridge" : "bare", run.error.c_str());
        std::exit(1);
      }
      t[bridged] = *run.timing;
    };
    bench::in_turn(
        r, [&] { one(true); }, [&] { one(false); });
    noop.add(t[1].noop_us, t[0].noop_us);
    noop_host[0].push_back(t[0].noop_host_us);
    noop_host[1].push_back(t[1].noop_host_us);
    echo.add(t[1].echo_us, t[0].echo_us);
    echo_async.add(t[1].echo_async_us, t[0].echo_us);
    asset.add(t[1].asset_us, t[0].asset_us);
    post.push_back(t[1].post_us);
    build.push_back(t[1].build_us);
    scheme_page.push_back(t[1].scheme_us);
    for (int w = 0; w < 3; ++w) {
      set_ms[w].push_back(t[1].set_ms[w]);
      set_stall[w].push_back(t[1].set_stall_ms[w]);
    }
    set_bytes = t[1].set_bytes;
    asset_gap.keep_worst(t[1].asset_gap);
    set_gap.keep_worst(t[1].set_gap);
  }
  double scheme_us = scheme_alone_us(app, names);
  rt.shutdown();
  fs::remove_all(dir);

  std::printf("%d rounds; %d no-op, %d echo and %d store_asset calls per round\n", rounds, NOOP_CALLS, ECHO_CALLS,
              ASSET_CALLS);
  bench::print_header("us");
  bool ok = true;
  ok &= bench::report(noop, 1.3);
  std::printf("  of a no-op, the host's main thread (handler, bridge, reply): %.1f us bridge, %.1f us bare (medians)\n",
              bench::median(noop_host[1]), bench::median(noop_host[0]));
  ok &= bench::report(echo, 1.3);
  ok &= bench::report(echo_async, 1.3);
  ok &= bench::report(asset, 1.3);
  std::printf(
      "  the host function alone: %.1f us; WebKit's POST of the bridge's message alone: %.1f us,\n"
      "  of it building the message: %.1f us (medians)\n",
      bench::median(alone), bench::median(post), bench::median(build));
  auto gap_line = [](const char* what, const Gap& g) {
    std::printf("longest main-loop gap during %s: %.1f ms (1 ms heartbeat included; goal < 16 ms)\n", what,
                g.longest_us / 1000.0);
    std::printf("  the main thread ran %.1f ms of it (the rest it waited for a processor or in poll)\n",
                g.running_us / 1000.0);
    std::printf("  longest our own code held the main thread meanwhile: %.1f ms, running %.1f ms of it\n",
                g.ours_us / 1000.0, g.ours_running_us / 1000.0);
  };
  gap_line("the page's store_asset calls", asset_gap);
  std::printf(
      "\nplugin:store|set of a %.1f MB value (JSON text), %d calls per round (medians; the page's longest\n"
      "stall is the worst of its calls):\n",
      set_bytes / 1e6, SET_CALLS);
  const char* way_names[] = {"as a string argument", "as JSON text", "WebKit's POST of the text alone"};
  for (int w = 0; w < 3; ++w) {
    std::printf("  %-32s %6.1f ms per call, the page's longest stall %5.1f ms (per round:", way_names[w],
                bench::median(set_ms[w]), bench::median(set_stall[w]));
    for (double v : set_stall[w]) std::printf(" %.1f", v);
    std::printf(")\n");
  }
  double stall_text = bench::median(set_stall[1]), stall_post = bench::median(set_stall[2]);
  if (stall_post > stall_text * 1.05)
    std::printf("  broken floor: the page's stall posting the text alone is %.2fx that of the set\n",
                stall_post / stall_text);
  else
    std::printf("  the page's stall as JSON text against WebKit's copy of the text: %.2fx\n", stall_text / stall_post);
  gap_line("the page's store sets as JSON text", set_gap);
  std::printf("\nasset scheme, 200 x 8K: page %.1f us per round (median), the handler alone %.1f us: %.2fx\n",
              bench::median(scheme_page), scheme_us, bench::median(scheme_page) / scheme_us);
  return ok ? 0 : 2;
}
