// Preloaded into the programs under test by startup_bench.mjs: appends a
// wall-clock mark (ms since the epoch) to $HALVI_BENCH_MARKS once the
// program's libraries are loaded, when its web view starts loading and makes
// its first page request, when the first page IPC call is answered, when the
// "done" phase is sent to the page, and when the page's
// "loading-window-complete" message is read; and, when $HALVI_BENCH_REQUESTS
// is set, appends there the wall-clock ms and address of each request a
// scheme handler is asked for (the bare window's as a path), and to
// $HALVI_BENCH_PAGE each page message whose command starts with
// "bench_" (what a benchmark's page reports). With $HALVI_BENCH_ANSWERS set
// it appends there each page call's command and the reply text it got
// ("COMMAND<TAB>REPLY" a line: what the bare window is then given to answer
// as the host did); with $HALVI_BENCH_HOME set it adds to each web view a
// script that reports, as "bench_home", when the home screen is interactive.
// Both programs call the same WebKit functions, so the marks mean the same.
// It leaves the environment as it loads: the web and network processes, the
// login shell and the sidecar start without it, as they do for users.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

void mark(const char* what) {
  const char* path = std::getenv("HALVI_BENCH_MARKS");
  if (!path) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %.3f\n", what, ms);
    std::fclose(f);
  }
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Watches for the home component and the sidebar's open-project control;
// once both are in the document, the third animation frame's callback runs
// after two frames with them have been painted. Also reports the longest
// stretch a zero-length timer chain got no turn from document start (the
// longest task before the home screen) and the first contentful paint, all
// as wall-clock ms; and, to tell where a long task falls, every stretch over
// 15 ms in the page's own ms. The loading window's page is left alone.
constexpr const char* HOME_WATCH = R"JS((function () {
  if (location.pathname.indexOf("/loading") === 0) return;
  var wall = function (t) { return performance.timeOrigin + t; };
  var last = performance.now(), longest = 0, on = true, paint = 0, gaps = [];
  var tick = function () {
    var t = performance.now();
    if (t - last > longest) longest = t - last;
    if (t - last > 15) gaps.push([Math.round(last), Math.round(t - last)]);
    last = t;
    if (on) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  try {
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (e) { if (e.name === "first-contentful-paint") paint = wall(e.startTime); });
    }).observe({ type: "paint", buffered: true });
  } catch (e) {}
  var there = function () {
    return document.querySelector('[data-component="home"]') && document.querySelector('[data-slot="sidebar-open-project"]');
  };
  var frames = function (n, then) { requestAnimationFrame(function () { n > 1 ? frames(n - 1, then) : then(); }); };
  var seen = false;
  var check = function () {
    if (seen || !there()) return;
    seen = true;
    watch.disconnect();
    frames(3, function () {
      on = false;
      var at = wall(performance.now());
      var report = function () {
        var args = { at: at, longest: longest, paint: paint, gaps: gaps };
        window.__HALVI_IPC__.invoke("bench_home", args).catch(function () {});
      };
      // The paint entry can trail the frames a little.
      paint ? report() : setTimeout(report, 100);
    });
  };
  var watch = new MutationObserver(check);
  watch.observe(document, { childList: true, subtree: true });
})();)JS";

std::mutex ANSWERS_MUTEX;
WebKitScriptMessageReply* LAST_REF = nullptr;
std::map<WebKitScriptMessageReply*, std::string> ASKED;

void append(const char* env, const std::string& line) {
  const char* path = std::getenv(env);
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::atomic<bool> FIRST_REPLY{true}, FIRST_DONE{true}, FIRST_COMPLETE{true}, FIRST_LOAD{true}, FIRST_REQUEST{true};

__attribute__((constructor)) void leave_the_environment() {
  unsetenv("LD_PRELOAD");
  mark("loaded");
}

}  // namespace

// The host takes a reference to each call's reply just before it reads the
// call: that pairs a reply with its command.
extern "C" WebKitScriptMessageReply* webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
  static auto real = next<WebKitScriptMessageReply* (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_ref");
  if (std::getenv("HALVI_BENCH_ANSWERS")) {
    std::lock_guard lock(ANSWERS_MUTEX);
    LAST_REF = reply;
  }
  return real(reply);
}

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static auto real = next<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value");
  static auto text_of = next<char* (*)(JSCValue*)>("jsc_value_to_string");
  if (FIRST_REPLY.exchange(false)) mark("first_ipc");
  if (std::getenv("HALVI_BENCH_ANSWERS")) {
    std::string cmd;
    {
      std::lock_guard lock(ANSWERS_MUTEX);
      if (auto it = ASKED.find(reply); it != ASKED.end()) {
        cmd = it->second;
        ASKED.erase(it);
      }
    }
    if (!cmd.empty()) {
      char* text = text_of(value);
      if (text && !std::strchr(text, '\n')) append("HALVI_BENCH_ANSWERS", cmd + "\t" + text);
      g_free(text);
    }
  }
  real(reply, value);
}

extern "C" void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length,
                                                    const char* world, const char* source_uri,
                                                    GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer data) {
  static auto real = next<void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                                   GAsyncReadyCallback, gpointer)>("webkit_web_view_evaluate_javascript");
  if (script && std::strstr(script, "\"phase\":\"done\"") && FIRST_DONE.exchange(false)) mark("done");
  real(view, script, length, world, source_uri, cancellable, callback, data);
}

// Both programs read each page message with this.
extern "C" char* jsc_value_to_string(JSCValue* value) {
  static auto real = next<char* (*)(JSCValue*)>("jsc_value_to_string");
  char* text = real(value);
  if (text && std::strstr(text, "\"loading-window-complete\"") && FIRST_COMPLETE.exchange(false)) mark("complete");
  if (const char* at = text ? std::strstr(text, "\"cmd\":\"") : nullptr; at && std::getenv("HALVI_BENCH_ANSWERS")) {
    std::lock_guard lock(ANSWERS_MUTEX);
    if (LAST_REF) {
      at += 7;
      const char* end = std::strchr(at, '"');
      if (end) ASKED[LAST_REF] = std::string(at, end);
      LAST_REF = nullptr;
    }
  }
  // One line a message, {"cmd":...,"args":...}: the host's messages come as
  // the origin, the envelope and the arguments on lines of their own.
  if (const char* at = text ? std::strstr(text, "\"cmd\":\"bench_") : nullptr; at && std::getenv("HALVI_BENCH_PAGE")) {
    const char* nl = std::strrchr(text, '\n');
    if (!nl) {
      append("HALVI_BENCH_PAGE", text);
    } else {
      const char* name = at + 7;
      const char* end = std::strchr(name, '"');
      if (end) append("HALVI_BENCH_PAGE", "{\"cmd\":\"" + std::string(name, end) + "\",\"args\":" + (nl + 1) + "}");
    }
  }
  return text;
}

// From here to the first scheme request the web process is started and
// asks for the page: what spawning it costs each program.
extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  if (FIRST_LOAD.exchange(false)) mark("load");
  static std::set<WebKitUserContentManager*> watched;
  if (std::getenv("HALVI_BENCH_HOME"))
    if (auto* ucm = webkit_web_view_get_user_content_manager(view); ucm && watched.insert(ucm).second) {
      WebKitUserScript* us = webkit_user_script_new(HOME_WATCH, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
  real(view, uri);
}

// The bare window reads each scheme request's path with this.
extern "C" const gchar* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request) {
  static auto real = next<const gchar* (*)(WebKitURISchemeRequest*)>("webkit_uri_scheme_request_get_path");
  if (FIRST_REQUEST.exchange(false)) mark("first_request");
  const gchar* path = real(request);
  if (const char* file = std::getenv("HALVI_BENCH_REQUESTS"); file && path)
    if (FILE* f = std::fopen(file, "a")) {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::fprintf(f, "%.3f %s\n", ms, path);
      std::fclose(f);
    }
  return path;
}

// The host reads each scheme request's address with this.
extern "C" const gchar* webkit_uri_scheme_request_get_uri(WebKitURISchemeRequest* request) {
  static auto real = next<const gchar* (*)(WebKitURISchemeRequest*)>("webkit_uri_scheme_request_get_uri");
  const gchar* uri = real(request);
  if (FIRST_REQUEST.exchange(false)) mark("first_request");
  if (const char* path = std::getenv("HALVI_BENCH_REQUESTS"); path && uri)
    if (FILE* f = std::fopen(path, "a")) {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::fprintf(f, "%.3f %s\n", ms, uri);
      std::fclose(f);
    }
  return uri;
}
