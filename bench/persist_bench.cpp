// The page's persistence path over one page lifetime against the floor of
// the same unavoidable work, both through the IPC scheme from one page, in
// the same binary and run. Each save stores one 10 MiB value holding three
// fresh 1 MiB images.
// Path: the calls the persistence layer makes through our bridge
// (store_asset x3; the store's one backup_store of the page lifetime, before
// its first save; stage_store, plugin:store|set, |save, commit_store).
// Floor: the three images and the stored value posted to a scheme handler
// on the same carrier (a POST to the app's scheme, as the bridge's large
// calls go), which off the main thread decodes each image and writes it
// crash-safely (new file, fsync, rename, fsync of the folder), and stages the
// store, serialises it with the store's own writer, writes it crash-safely
// and commits it, as the store protocol must.
// Saves alternate which side goes first, and a floor slower than its path is
// reported as broken (bench/paired.hpp).
// Run under a display, on a real disk (HALVI_BENCH_DIR, default the working
// directory): xvfb-run -a build/bench/halvi_persist_bench [saves]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "bench/bench_dir.hpp"
#include "bench/paired.hpp"
#include "bench/physical_floor.hpp"
#include "bench/scheme_io.hpp"
#include "config/capabilities.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/ipc_bridge.hpp"
#include "gtk/ipc_scheme.hpp"
#include "persistence/asset_commands.hpp"
#include "persistence/commands.hpp"
#include "persistence/kv_store.hpp"
#include "persistence/store_protocol.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/ipc_wire.hpp"
#include "platform/runtime.hpp"
#include "plugins/store_plugin.hpp"

namespace {

using namespace halvi;
namespace fs = std::filesystem;

// Runs one web page that times its own saves and reports them to the process hosting it. main
// wires the bridge, the schemes and the script handlers, loads the page and blocks in the GTK
// loop. The page's calls reach the bridge through on_call or the IPC scheme, while its floor posts
// go to serve_app, which works on the blocking pool and answers on the main thread. When the page
// posts its result, on_result fills Run and quits the loop, and main then prints the pairs. Run,
// Floor and the carrier live on main's stack and are handed to callbacks as raw pointers, so they
// must outlast the loop.
constexpr const char* SCHEME = "halvi-app";
constexpr const char* KEY = "bench-key";
constexpr const char* STORE = "bench-persist.dat";

// Each image is 786,432 bytes, a multiple of 3, so its base64 is exactly 1,048,576 characters with
// no padding. Every save then replaces the last 12 characters with a tag of side, round and index:
// image 1 of path save 3 ends in p00030000001. The tag uses base64 characters only, so the floor
// can still decode it. The timer starts after the value is built, so making the data is not
// counted, but swapping the images for their references is, on both sides alike.
constexpr const char* PAGE_HTML = R"HTML(<!doctype html><html><body><script>
(async function () {
  var SAVES = @SAVES@;
  var ipc = window.__HALVI_IPC__;
  var MiB = 1 << 20;
  function b64(n, seed) {
    var bytes = new Uint8Array(n);
    for (var i = 0; i < n; i++) bytes[i] = (i * 31 + seed) & 255;
    var s = "";
    for (var i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function posted(what, body) {
    return fetch("halvi-app://localhost/floor/" + what, { method: "POST", body: body, cache: "no-store" }).then(function (res) {
      if (!res.ok) throw new Error("floor " + what + ": " + res.status);
      return res.text();
    });
  }
  var images = [1, 2, 3].map(function (seed) { return b64((MiB * 3) / 4, seed); }); // 1 MiB of base64 each
  var text = "t".repeat(10 * MiB - 3 * MiB - 4096);
  var backedUp = false;
  // One save of one side: its ms.
  async function save(side, r) {
    // Fresh image bytes for every save of either side, so each write really writes.
    var round = images.map(function (x, i) {
      return x.slice(0, -12) + side[0] + String(r).padStart(4, "0") + String(i).padStart(7, "0");
    });
    var value = JSON.stringify({ text: text, parts: round.map(function (x) { return { image: "data:image/png;base64," + x }; }) });
    var t0 = performance.now();
    var refs = side === "path"
      ? await Promise.all(round.map(function (data) { return ipc.invoke("store_asset", { mime: "image/png", data: data }); }))
      : await Promise.all(round.map(function (data, i) { return posted("image?" + side + "-" + i, data); }));
    var stored = value;
    round.forEach(function (x, i) { stored = stored.replace("data:image/png;base64," + x, refs[i]); });
    if (side === "path") {
      if (!backedUp) {
        await ipc.invoke("backup_store", { name: "@STORE@" });
        backedUp = true;
      }
      await ipc.invoke("stage_store", { name: "@STORE@" });
      await ipc.invoke("plugin:store|set", { rid: rid, key: "bench", value: stored });
      await ipc.invoke("plugin:store|save", { rid: rid });
      await ipc.invoke("commit_store", { name: "@STORE@" });
    } else {
      await posted("store", stored);
    }
    return performance.now() - t0;
  }
  try {
    var rid = await ipc.invoke("plugin:store|load", { path: "@STORE@", options: { autoSave: false, defaults: {} } });
    var path = [], floor = [];
    for (var r = 0; r < SAVES; r++) {
      if (r % 2 === 0) { path.push(await save("path", r)); floor.push(await save("floor", r)); }
      else { floor.push(await save("floor", r)); path.push(await save("path", r)); }
    }
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ path: path, floor: floor, valueBytes: text.length + 3 * MiB }));
  } catch (e) {
    window.webkit.messageHandlers.result.postMessage(JSON.stringify({ error: String(e) }));
  }
})();
</script></body></html>)HTML";

std::string page_html(int saves) {
  std::string s = PAGE_HTML;
  s.replace(s.find("@SAVES@"), 7, std::to_string(saves));
  // The search resumes where the last replacement was put, which is enough because the store name
  // does not contain the placeholder.
  for (auto at = s.find("@STORE@"); at != std::string::npos; at = s.find("@STORE@", at)) s.replace(at, 7, STORE);
  return s;
}

using halvi::bench::finish_text;
using halvi::bench::read_request_body;

// What the callbacks share with main. The pointers are borrowed from main; path and floor hold
// milliseconds, and the same index in both is the same round. A non-empty error means the run
// failed.
struct Run {
  gtk::IpcBridge* bridge = nullptr;
  gtk::HeldReplies* held = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<double> path, floor;
  double value_bytes = 0;
  std::string error;
};

// Small calls come by the script message, as in the shell.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The answer may come after this handler has returned, so the reply and its context are both
  // kept by a reference, which the answer callback drops once it has replied.
  auto* ref = webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::string_view origin, call;
  // Both views point into message, so they are copied into strings for the bridge. A message that
  // cannot be split goes on as an empty origin and call rather than being dropped here.
  if (!gtk::split_relayed(message, origin, call)) origin = call = "";
  run->bridge->handle(
      "main", std::string(origin), std::string(call),
      [ref, ctx, run](std::string answer) {
        // The same HeldReplies object serves the IPC scheme handler, so both carriers of the
        // bridge share one set of held replies.
        answer = run->held->reply_for("main", std::move(answer));
        JSCValue* v = jsc_value_new_string(ctx, answer.c_str());
        webkit_script_message_reply_return_value(ref, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(ref);
        g_object_unref(ctx);
      },
      [](std::uint64_t, Json) {});
  // TRUE tells WebKit that the reply is being handled here, even if it is given later.
  return TRUE;
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  auto j = parse_json(text ? text : "");
  g_free(text);
  // Text that cannot be parsed and an error reported by the page both end up in run->error, so
  // main has one thing to test.
  if (!j || j->contains("error")) {
    run->error = j ? (*j)["error"].get<std::string>() : "unreadable result";
  } else {
    run->path = (*j)["path"].get<std::vector<double>>();
    run->floor = (*j)["floor"].get<std::vector<double>>();
    run->value_bytes = (*j)["valueBytes"].get<double>();
  }
  // Reached on success and on failure alike, so a script error ends the run at once instead of
  // waiting for the timeout.
  g_main_loop_quit(run->loop);
}

// State for serve_app, borrowed by the pool's tasks as well as by the handler. data_dir is the
// same folder the app under test uses, so both sides write to the same disk.
struct Floor {
  std::string html;
  Runtime& rt;
  fs::path data_dir;
};

// The floor's other end: each body stored off the main thread, the answer
// handed back on it.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* f = static_cast<Floor*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view prefix = "halvi-app://localhost/floor/";
  // Any address outside the floor prefix gets the page itself, which is how persist.html loads
  // without a file of that name.
  if (!uri.starts_with(prefix)) {
    finish_text(request, f->html, "text/html");
    return;
  }
  // Copied, because the view points at text owned by the request while the task runs later on
  // another thread.
  std::string what(uri.substr(prefix.size()));
  // Keeps the request alive across the pool and back; the matching unref follows finish_text on
  // the main thread.
  g_object_ref(request);
  f->rt.post_blocking([f, request, what] {
    std::string answer = "ok";
    // Reading the body can block, so it is done here on the pool and not in the handler.
    std::string body = read_request_body(request);
    if (what.starts_with("image?")) {
      // An image: decoded, then written crash-safely under its name.
      std::string name = what.substr(6);
      auto bytes = base64_decode(body);
      fs::path target = f->data_dir / "floor-assets" / name;
      if (bytes) bench::write_floor(target.string() + ".new", target, *bytes);
      // The page puts this address in place of the image data, so the stored value shrinks from
      // about 10 MiB to about 7 MiB before it is posted.
      answer = bytes ? "halvi-asset://localhost/" + name : "error: not base64";
    } else {
      // The store: staged, serialised by the store's writer, written, committed.
      Json store = Json::object();
      store["bench"] = std::move(body);
      // The order is the protocol's: stage first, then replace the file, then commit. The commit
      // is skipped if staging failed, and either failure turns the answer into an error text.
      bool ok = persistence::stage_store_file(f->data_dir, "floor.dat").has_value();
      bench::write_floor(f->data_dir / ".floor.dat.new", f->data_dir / "floor.dat",
                         persistence::serialize_store(store));
      ok = ok && persistence::commit_store_file(f->data_dir, "floor.dat").has_value();
      if (!ok) answer = "error: the floor's store protocol failed";
    }
    // The request is finished on the main thread, where WebKit's objects belong.
    f->rt.post_main([request, answer = std::move(answer)] {
      finish_text(request, answer, "text/plain");
      g_object_unref(request);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // At least two saves, so that each side goes first at least once. Text that is not a number
  // counts as 0 and so becomes 2; the default of 5 lets the path lead in rounds 0, 2 and 4.
  int saves = argc > 1 ? std::max(2, std::atoi(argv[1])) : 5;

  Runtime rt{2, 2};
  // Tasks arrive from pool threads, and g_idle_add_full may be called from any thread. The
  // function is moved to the heap to survive until the loop runs it, and the destroy callback
  // frees it. Default priority keeps posted answers from waiting behind other work as ordinary
  // idle callbacks would.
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
  fs::path dir = bench::fresh_bench_dir("halvi-persist-bench");
  App app{"bench.app", AppPaths{dir / "data", dir / "data", dir / "config", dir / "logs"}, rt};
  // write_floor does not create folders, so the one for the floor's images must exist before the
  // first post.
  fs::create_directories(dir / "data" / "floor-assets");
  ipc::CommandRegistry registry;
  register_asset_commands(registry);
  register_persistence_commands(registry);
  plugins::StorePlugin::register_commands(registry);
  gtk::IpcBridge bridge{app, registry, config::CapabilityTable::compiled_in(), KEY, {"halvi-app://localhost"}};
  bridge.add_plugin(std::make_shared<plugins::StorePlugin>());
  gtk::HeldReplies held;

  auto* context = webkit_web_context_get_default();
  auto* security = webkit_web_context_get_security_manager(context);
  // The page's origin is the app scheme, so its requests to another scheme are cross-origin and
  // need that scheme enabled for CORS.
  for (const char* s : {SCHEME, "halvi-asset", gtk::IPC_SCHEME}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
  }
  // The scheme callback is a plain function pointer and cannot capture, so what it needs travels
  // through its data pointer.
  struct Carrier {
    gtk::IpcBridge& bridge;
    gtk::HeldReplies& held;
    Runtime& rt;
  } carrier{bridge, held, rt};
  webkit_web_context_register_uri_scheme(
      context, gtk::IPC_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* c = static_cast<Carrier*>(data);
        gtk::serve_ipc_request(
            {c->bridge, c->held, c->rt, [c](std::function<void()> fn) { c->rt.post_main(std::move(fn)); }},
            {request, "main", [](std::uint64_t, Json) {}});
      },
      &carrier, nullptr);
  Floor floor{page_html(saves), rt, dir / "data"};
  webkit_web_context_register_uri_scheme(context, SCHEME, serve_app, &floor, nullptr);

  Run run;
  run.bridge = &bridge;
  run.held = &held;
  run.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // This handler exists only in the bridge's script world, and the relay script below is injected
  // into that same world to reach it. The result handler is registered in the page's own world,
  // where the benchmark script posts to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "halvi", gtk::BRIDGE_WORLD);
  webkit_user_content_manager_register_script_message_handler(ucm, "result");
  g_signal_connect(ucm, "script-message-with-reply-received::halvi", G_CALLBACK(on_call), &run);
  g_signal_connect(ucm, "script-message-received::result", G_CALLBACK(on_result), &run);
  // The key must be the one given to the bridge above. Both scripts run at document start, so
  // window.__HALVI_IPC__ is there before the page's inline script reads it.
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
  // The content manager can be set only at construction, so the view is made with g_object_new.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "halvi-app://localhost/persist.html");
  // A guard against a page that never reports: after ten minutes the loop quits with an error, and
  // main exits with 1.
  g_timeout_add_seconds(
      600,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        run->error = "timed out";
        g_main_loop_quit(run->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  gtk_widget_destroy(window);
  rt.shutdown();
  fs::remove_all(dir);
  if (!run.error.empty()) {
    std::fprintf(stderr, "persist bench failed: %s\n", run.error.c_str());
    return 1;
  }
  bench::Pair pair{"one save (ms)", {}, {}};
  // The page adds one time to each list in every round, so equal indexes are neighbouring saves
  // and can be compared as a pair.
  for (std::size_t i = 0; i < run.path.size(); ++i) pair.add(run.path[i], run.floor[i]);
  auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  std::printf("value ~%.1f MiB with three 1 MiB images; %d saves a side\n", run.value_bytes / 1048576, saves);
  // Totals rather than medians, because the single backup falls in the path's first save and would
  // be lost in a median.
  std::printf("page lifetime: path %.1f ms (one backup), floor %.1f ms\n", sum(run.path), sum(pair.floor));
  bench::print_header("ms");
  // Exit status 0 means the report passed and 2 that it did not; 1 is kept for a run that gave no
  // figures.
  return bench::report(pair) ? 0 : 2;
}
