/*
 * Moves whole texts through WebKit scheme requests: one helper answers with a string held in
 * memory, the other drains the posted body into one.
 */
#pragma once
// The benchmarks' own scheme handlers: answer a request with text, read a
// request's whole body.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>

namespace halvi::bench {

inline void finish_text(WebKitURISchemeRequest* request, std::string text, const char* mime) {
  // The stream can be read after this returns, so the text lives on the heap until the last GBytes
  // reference frees it.
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), mime);
  g_bytes_unref(bytes);
  g_object_unref(stream);
}

inline std::string read_request_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char buf[64 * 1024];
  // Stops at the end (0) or on an error (negative), keeping what was read.
  for (gssize n; (n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  g_object_unref(body);
  return out;
}

}  // namespace halvi::bench
