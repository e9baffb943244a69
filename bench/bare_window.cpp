// The floor for the host's cold start: one GTK window whose web view loads
// the built page (served from a directory by a custom scheme) with a bare
// reply handler answering every call with null. Used by startup_bench.mjs.
// Usage: halvi_bare_window WEB_DIST_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string WEB_ROOT;

// Just enough of the page runtime for the page to make its calls.
constexpr const char* RUNTIME = R"JS((function () {
  var h = window.webkit.messageHandlers.halvi;
  var id = 1;
  window.__HALVI_IPC__ = {
    invoke: function (cmd, args) {
      return h.postMessage(JSON.stringify({ cmd: cmd, args: args || {} })).then(function (r) { return JSON.parse(r).ok; });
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
                     g_free(jsc_value_to_string(value));
                     JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
                     webkit_script_message_reply_return_value(reply, v);
                     g_object_unref(v);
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
  webkit_web_view_load_uri(view, "halvi-app://localhost/");
  gtk_main();
  return 0;
}
