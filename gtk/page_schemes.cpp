#include "gtk/page_schemes.hpp"

#include <algorithm>

#include "config/asset_service.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/ipc_scheme.hpp"

namespace halvi::gtk {

struct PageSchemes::Slot {
  PageSchemes* schemes;
  std::string scheme;
};

namespace {

// Hands `r` to WebKit as the answer to `request` (main thread).
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  g_autoptr(GBytes) bytes = g_bytes_new(r.body.data(), r.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp.get(), r.mime.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

}  // namespace

void PageSchemes::add(std::string scheme, SchemeHandler handler) { handlers_[std::move(scheme)] = std::move(handler); }

void PageSchemes::register_on(WebKitWebContext* ctx) {
  register_page_schemes(ctx);
  register_ipc_scheme(ctx);
  if (!handlers_.count(context_.app_scheme)) {
    handlers_[context_.app_scheme] = [this](const std::string& uri, std::function<void(SchemeResponse)> respond) {
      serve_app_asset(uri, std::move(respond));
    };
  }
}

// The app's own scheme and every plugin's: secure, CORS-enabled, answered by
// its handler from whichever thread it answers on.
void PageSchemes::register_page_schemes(WebKitWebContext* ctx) {
  auto* security = webkit_web_context_get_security_manager(ctx);
  std::vector<std::string> schemes = {context_.app_scheme};
  for (auto& [s, _] : handlers_) schemes.push_back(s);
  for (auto& s : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    webkit_web_context_register_uri_scheme(ctx, s.c_str(), on_page_scheme_request, new Slot{this, s},
                                           [](gpointer data) { delete static_cast<Slot*>(data); });
  }
}

void PageSchemes::on_page_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  slot->schemes->handlers_[slot->scheme](
      webkit_uri_scheme_request_get_uri(request), [shared = main_released_ref(request)](SchemeResponse r) {
        auto respond = [shared, r = std::move(r)] { finish_scheme_request(shared.get(), r); };
        if (on_main_thread())
          respond();
        else
          post_to_main(std::move(respond));
      });
}

// The page's calls to the host, each tagged with the window it came from.
void PageSchemes::register_ipc_scheme(WebKitWebContext* ctx) {
  auto* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, IPC_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, IPC_SCHEME);
  webkit_web_context_register_uri_scheme(ctx, IPC_SCHEME, on_ipc_scheme_request, this, nullptr);
}

void PageSchemes::on_ipc_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<PageSchemes*>(data);
  std::string label;
  std::uint64_t load = 0;
  if (auto w = self->windows_.find_view(webkit_uri_scheme_request_get_web_view(request))) {
    label = w->label();
    load = w->page_load();
  }
  serve_ipc_request({self->bridge_, self->messages_.held_replies(), self->app_.runtime(),
                     [self](std::function<void()> fn) { self->poster_.post(std::move(fn)); }},
                    {request, label, [self, label, load](std::uint64_t id, Json v) {
                       self->messages_.send_channel(label, load, id, std::move(v));
                     }});
}

// The app scheme's default handler: the embedded web build.
void PageSchemes::serve_app_asset(const std::string& uri, const std::function<void(SchemeResponse)>& respond) {
  // "<scheme>://localhost/<path>?query": serve the path part.
  std::string path = uri.substr(uri.find("://") + 3);
  path = path.substr(std::min(path.find('/'), path.size()));
  path = path.substr(0, path.find_first_of("?#"));
  auto served = config::serve_asset(*context_.assets, path);
  if (!served) {
    respond({404, "text/plain", {}, served.error()});
    return;
  }
  // The app's documents send no referrer: a request of theirs to another
  // origin tells it nothing, and one without a referrer is known as theirs.
  respond({200, served->mime, {{"Referrer-Policy", "no-referrer"}}, std::move(served->body)});
}

}  // namespace halvi::gtk
