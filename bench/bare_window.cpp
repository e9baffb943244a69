// The floor for the host's cold start: one GTK window whose web view loads
// the built page (served from a directory by a custom scheme) with a bare
// reply handler that answers each call with the texts it was given for that
// command, so the page reaches the screen it reaches in the host. The
// answers come on standard input, one "COMMAND<TAB>REPLY" a line (a reply as
// the host sends it, such as {"ok":...}): a command's calls take its replies
// in order, the last one staying for every later call, unless a line
// "COMMAND<TAB>" with no reply closed the command (a stream's reads: its
// later calls wait, as reads of an idle stream do). A call whose command has
// no reply yet waits for its line, so the bench can hand over an answer that
// depends on work of its own (the sidecar's address once it is healthy).
// Calls whose command starts with "bench_" (what a page under test reports)
// get {"ok":null}. Used by startup_bench.mjs, entry_bench.mjs and font_bench.mjs.
// Usage: halvi_bare_window WEB_DIST_DIR < answers
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string WEB_ROOT;
struct Replies {
  std::deque<std::string> queue;
  bool closed = false;
};
std::map<std::string, Replies> ANSWERS;
std::map<std::string, std::deque<WebKitScriptMessageReply*>> WAITING;

void answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Each reply keeps the context it was asked in.
std::map<WebKitScriptMessageReply*, JSCContext*> CONTEXTS;

// The reply for the next call of `cmd`, if it has one now.
bool next_reply(const std::string& cmd, std::string& out) {
  auto& r = ANSWERS[cmd];
  if (r.queue.empty()) return false;
  out = r.queue.front();
  if (r.queue.size() > 1 || r.closed) r.queue.pop_front();
  return true;
}

gboolean read_answers(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(in, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(line);
    return status == G_IO_STATUS_AGAIN;
  }
  std::string text(line, length);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto tab = text.find('\t');
  if (tab == std::string::npos) return TRUE;
  std::string cmd = text.substr(0, tab);
  if (tab + 1 == text.size())
    ANSWERS[cmd].closed = true;
  else
    ANSWERS[cmd].queue.push_back(text.substr(tab + 1));
  auto& held = WAITING[cmd];
  std::string reply_text;
  while (!held.empty() && next_reply(cmd, reply_text)) {
    WebKitScriptMessageReply* reply = held.front();
    held.pop_front();
    answer(reply, CONTEXTS[reply], reply_text);
    g_object_unref(CONTEXTS[reply]);
    CONTEXTS.erase(reply);
    webkit_script_message_reply_unref(reply);
  }
  return TRUE;
}

std::string command_of(const std::string& message) {
  auto at = message.find("\"cmd\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  return message.substr(at, message.find('"', at) - at);
}

// Just enough of the page runtime for the page to make its calls.
constexpr const char* RUNTIME = R"JS((function () {
  var h = window.webkit.messageHandlers.halvi;
  var id = 1;
  window.__HALVI_IPC__ = {
    invoke: function (cmd, args) {
      return h.postMessage(JSON.stringify({ cmd: cmd, args: args || {} })).then(function (r) {
        var v = JSON.parse(r);
        if (Object.prototype.hasOwnProperty.call(v, "err")) throw v.err;
        return v.ok;
      });
    },
    registerChannel: function () { return id++; },
    unregisterChannel: function () {},
    listen: function () { return function () {}; }
  };
})();)JS";

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* s) {
    return path.size() >= strlen(s) && path.compare(path.size() - strlen(s), strlen(s), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(WEB_ROOT + path, std::ios::binary);
  if (!in) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime_of(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  WEB_ROOT = argv[1];
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "halvi-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(ctx),
                                                              "halvi-app");
  webkit_web_context_register_uri_scheme(ctx, "halvi-app", serve, nullptr, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "halvi", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::halvi",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     // Read like the host reads it, so that the marks see the same calls.
                     gchar* raw = jsc_value_to_string(value);
                     std::string cmd = command_of(raw ? raw : "");
                     g_free(raw);
                     JSCContext* ctx = jsc_value_get_context(value);
                     if (cmd.rfind("bench_", 0) == 0) {
                       answer(reply, ctx, "{\"ok\":null}");
                     } else if (std::string text; WAITING[cmd].empty() && next_reply(cmd, text)) {
                       answer(reply, ctx, text);
                     } else {
                       WAITING[cmd].push_back(webkit_script_message_reply_ref(reply));
                       CONTEXTS[reply] = JSC_CONTEXT(g_object_ref(ctx));
                     }
                     return TRUE;
                   }),
                   nullptr);
  WebKitUserScript* us = webkit_user_script_new(RUNTIME, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_answers, nullptr);
  webkit_web_view_load_uri(view, "halvi-app://localhost/");
  gtk_main();
  return 0;
}
