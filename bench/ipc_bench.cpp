// IPC round trip from a page through our bridge (bridge script, IpcBridge,
// command registry) against a bare WebKit reply handler that echoes, in the
// same binary and run: a no-op command and a 1 MiB string payload.
// Run under a display: xvfb-run -a build/bench/halvi_ipc_bench [rounds]
// Prints per-call times and the ratios (bridge / bare).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/ipc_bridge.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace halvi;
namespace fs = std::filesystem;

constexpr const char* SCHEME = "halvi-app";
constexpr const char* PAGE = "halvi-app://localhost/bench.html";
constexpr const char* KEY = "bench-key";
constexpr int NOOP_CALLS = 2000;
constexpr int ECHO_CALLS = 40;
constexpr int WARMUP = 100;

// The page loops the calls and posts its timings to "result". `call(cmd,
// args)` is the only thing that differs between the two modes.
constexpr const char* PAGE_HTML = R"HTML(<!doctype html><html><body><script>
(async function () {
  var bare = !window.__HALVI_IPC__;
  var handler = window.webkit.messageHandlers.halvi;
  function call(cmd, args) {
    if (!bare) return window.__HALVI_IPC__.invoke(cmd, args);
    return handler.postMessage(JSON.stringify({ cmd: cmd, args: args })).then(function (r) {
      return JSON.parse(r).args.text;
    });
  }
  var payload = "x".repeat(1 << 20);
  async function loop(n, cmd, args, check) {
    var t0 = performance.now();
    for (var i = 0; i < n; i++) {
      var r = await call(cmd, args);
      if (check && r.length !== payload.length) throw new Error("bad echo");
    }
    return (performance.now() - t0) * 1000 / n;
  }
  try {
    await loop(@WARMUP@, "bench_noop", {});
    await loop(5, "bench_echo", { text: payload }, true);
    var noop = await loop(@NOOP@, "bench_noop", {});
    var echo = await loop(@ECHO@, "bench_echo", { text: payload }, true);
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ noop: noop, echo: echo }));
  } catch (e) {
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ error: String(e) }));
  }
})();
</script></body></html>)HTML";

std::string page_html() {
  std::string s = PAGE_HTML;
  auto put = [&](const std::string& from, int v) { s.replace(s.find(from), from.size(), std::to_string(v)); };
  put("@WARMUP@", WARMUP);
  put("@NOOP@", NOOP_CALLS);
  put("@ECHO@", ECHO_CALLS);
  return s;
}

struct Timing {
  double noop_us = 0, echo_us = 0;
};

struct Run {
  bool bridged = false;
  gtk::IpcBridge* bridge = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Timing> timing;
  std::string error;
};

void reply_with(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Same reply plumbing as the shell: the reply object is kept until the
// bridge answers, which for these sync commands is at once.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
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
      "main", std::string(origin), call,
      [ref, ctx](std::string answer) {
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
  else
    run->timing = Timing{(*j)["noop"].get<double>(), (*j)["echo"].get<double>()};
  g_main_loop_quit(run->loop);
}

Run measure(bool bridged, gtk::IpcBridge& bridge) {
  Run run;
  run.bridged = bridged;
  run.bridge = &bridge;
  run.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "halvi",
                                                                         bridged ? gtk::BRIDGE_WORLD : nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "result");
  g_signal_connect(ucm, "script-message-with-reply-received::halvi", G_CALLBACK(on_call), &run);
  g_signal_connect(ucm, "script-message-received::result", G_CALLBACK(on_result), &run);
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
  g_main_loop_run(run.loop);
  g_source_remove(limit);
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
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  });
  fs::path dir = fs::temp_directory_path() / ("halvi-ipc-bench-" + std::to_string(::getpid()));
  App app{"bench.app", AppPaths{dir / "data", dir / "data", dir / "config", dir / "logs"}, rt};
  ipc::CommandRegistry registry;
  registry.sync("bench_noop", {}, [](ipc::CallContext&) -> Result<void> { return {}; });
  registry.sync("bench_echo", {"text"},
                [](ipc::CallContext&, std::string text) -> Result<std::string> { return text; });
  gtk::IpcBridge bridge{app, registry, config::CapabilityTable::compiled_in(), KEY, {"halvi-app://localhost"}};

  std::string html = page_html();
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* body = static_cast<std::string*>(data);
        GInputStream* stream =
            g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), "text/html");
        g_object_unref(stream);
      },
      &html, nullptr);

  // Alternate the modes so neither gets the warmer process; keep the best round of each.
  std::optional<Timing> best[2];
  for (int r = 0; r < rounds; ++r)
    for (int mode = 0; mode < 2; ++mode) {
      Run run = measure(mode == 1, bridge);
      if (!run.timing) {
        std::fprintf(stderr, "%s run failed: %s\n", mode ? "bridge" : "bare", run.error.c_str());
        return 1;
      }
      auto& b = best[mode];
      if (!b) b = run.timing;
      b->noop_us = std::min(b->noop_us, run.timing->noop_us);
      b->echo_us = std::min(b->echo_us, run.timing->echo_us);
    }
  rt.shutdown();
  fs::remove_all(dir);

  std::printf("%-22s %12s %12s %8s\n", "round trip", "bare (us)", "bridge (us)", "ratio");
  std::printf("%-22s %12.1f %12.1f %7.2fx\n", "no-op command", best[0]->noop_us, best[1]->noop_us,
              best[1]->noop_us / best[0]->noop_us);
  std::printf("%-22s %12.1f %12.1f %7.2fx\n", "1 MiB string echo", best[0]->echo_us, best[1]->echo_us,
              best[1]->echo_us / best[0]->echo_us);
  std::printf("goal: ratio <= 1.50x (%d rounds, %d no-op and %d echo calls per round)\n", rounds, NOOP_CALLS,
              ECHO_CALLS);
  return 0;
}
