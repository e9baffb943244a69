// Preloaded into the programs under test by startup_bench.mjs: appends a
// wall-clock mark (ms since the epoch) to $HALVI_BENCH_MARKS once the
// program's libraries are loaded, when its web view starts loading and makes
// its first page request, when the first page IPC call is answered, when the
// "done" phase is sent to the page, and when the page's
// "loading-window-complete" message is read; and, when $HALVI_BENCH_REQUESTS
// is set, appends there each address the host's scheme handler is asked for,
// and to $HALVI_BENCH_PAGE each page message whose command starts with
// "bench_" (what a benchmark's page reports).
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

std::atomic<bool> first_reply{true}, first_done{true}, first_complete{true}, first_load{true}, first_request{true};

__attribute__((constructor)) void leave_the_environment() {
  unsetenv("LD_PRELOAD");
  mark("loaded");
}

}  // namespace

extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static auto real = next<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value");
  if (first_reply.exchange(false)) mark("first_ipc");
  real(reply, value);
}

extern "C" void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length,
                                                    const char* world, const char* source_uri,
                                                    GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer data) {
  static auto real = next<void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                                   GAsyncReadyCallback, gpointer)>("webkit_web_view_evaluate_javascript");
  if (script && std::strstr(script, "\"phase\":\"done\"") && first_done.exchange(false)) mark("done");
  real(view, script, length, world, source_uri, cancellable, callback, data);
}

// Both programs read each page message with this.
extern "C" char* jsc_value_to_string(JSCValue* value) {
  static auto real = next<char* (*)(JSCValue*)>("jsc_value_to_string");
  char* text = real(value);
  if (text && std::strstr(text, "\"loading-window-complete\"") && first_complete.exchange(false)) mark("complete");
  if (const char* path = std::getenv("HALVI_BENCH_PAGE"); path && text && std::strstr(text, "\"cmd\":\"bench_"))
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", text);
      std::fclose(f);
    }
  return text;
}

// From here to the first scheme request the web process is started and
// asks for the page: what spawning it costs each program.
extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  if (first_load.exchange(false)) mark("load");
  real(view, uri);
}

// The bare window reads each scheme request's path with this.
extern "C" const gchar* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request) {
  static auto real = next<const gchar* (*)(WebKitURISchemeRequest*)>("webkit_uri_scheme_request_get_path");
  if (first_request.exchange(false)) mark("first_request");
  return real(request);
}

// The host reads each scheme request's address with this.
extern "C" const gchar* webkit_uri_scheme_request_get_uri(WebKitURISchemeRequest* request) {
  static auto real = next<const gchar* (*)(WebKitURISchemeRequest*)>("webkit_uri_scheme_request_get_uri");
  const gchar* uri = real(request);
  if (first_request.exchange(false)) mark("first_request");
  if (const char* path = std::getenv("HALVI_BENCH_REQUESTS"); path && uri)
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", uri);
      std::fclose(f);
    }
  return uri;
}
