/*
 * Runs a page's HTTP requests as a chain of commands tied together by a resource id. fetch checks
 * the config and files a transfer in the resource table, fetch_send starts it and answers with the
 * head and a body URL, and the body is then drawn through that URL or chunk by chunk with
 * fetch_read_body. Both ways read the same transfer, and the body's end or a read error takes the
 * id out of the table. Callbacks hold the table weakly, so a transfer in flight does not keep it
 * alive.
 */
#include "plugins/http_plugin.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "config/capabilities.hpp"
#include "gtk/body_carrier.hpp"
#include "gtk/ipc_scheme.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/resources.hpp"

namespace halvi::plugins {

namespace {

// What the page holds for one request; freeing it stops the transfer and
// forgets the token its body is read by.
struct HttpRequestResource : Closable {
  std::weak_ptr<HttpEngine> engine;
  std::shared_ptr<HttpEngine::Transfer> transfer;
  // Guards body_token, which body_url sets on the engine's thread while close() may be running for
  // a cancel command.
  std::mutex mutex;
  std::string body_token;
  // Swaps the token out under the lock and removes it after unlocking, so the shared registry is
  // not called with this mutex held. A second call finds an empty string and does nothing, which
  // lets close() and the destructor both call it.
  void forget_body() {
    std::string token;
    {
      std::lock_guard lock(mutex);
      token.swap(body_token);
    }
    if (!token.empty()) gtk::SchemeBodies::shared().remove(token);
  }
  void close() override {
    forget_body();
    if (auto e = engine.lock()) e->cancel(transfer);
  }
  // Catches a token that body_url stored after close() had already run. The transfer is not
  // cancelled here, only in close().
  ~HttpRequestResource() override { forget_body(); }
};

// The page's handle of a request goes once its body has ended.
void free_ended(const std::weak_ptr<ResourceTable>& table, std::uint64_t rid) {
  if (auto t = table.lock()) t->take<HttpRequestResource>(rid);
}

// Where a sent request's body is read from. Each part is weak: a request the
// page closed, or an engine gone with the host, reads as the body's end.
struct BodyRoute {
  std::weak_ptr<HttpEngine> engine;
  std::weak_ptr<HttpEngine::Transfer> transfer;
  std::weak_ptr<ResourceTable> table;
  std::uint64_t rid = 0;

  void read(std::function<void(gtk::SchemeBodies::Chunk)> done) const {
    auto e = engine.lock();
    auto t = transfer.lock();
    if (!e || !t) return done(std::optional<std::string>());
    // The callback copies table and rid instead of capturing this, because the route may be gone
    // by the time a chunk arrives.
    e->read(t, [done = std::move(done), table = table, rid = rid](Result<std::optional<std::string>> chunk) {
      // A finished body frees its request, before the page hears of the end.
      if (!chunk || !*chunk) free_ended(table, rid);
      done(std::move(chunk));
    });
  }
};

// One fetch_send waiting for its head, which arrives on the engine's thread.
struct PendingSend {
  // A reference, so the runtime has to outlive the pending send.
  Runtime& rt;
  ipc::Reply<Json> reply;
  std::string window;
  std::uint64_t rid = 0;
  std::weak_ptr<HttpRequestResource> request;
  std::shared_ptr<gtk::BodyCarrier> carrier;
  BodyRoute body;

  // A request closed before its head arrived is still answered, but without a "body" entry. If no
  // body URL can be made, that error replaces the whole head.
  void answer(Result<ResponseHead> head) const {
    Result<Json> out = head ? Result<Json>(response_head_json(*head, rid)) : Result<Json>(fail(head.error()));
    if (auto res = request.lock(); out && res) {
      if (auto url = body_url(*res))
        (*out)["body"] = *url;
      else
        out = fail(url.error());
    }
    rt.post_main([reply = reply, out = std::move(out)] { reply(out); });
  }

  // The URL the window that sent the request reads its body by: the body
  // carrier's binary answers, the IPC scheme's where there is no carrier.
  Result<std::string> body_url(HttpRequestResource& res) const {
    // The source registered under the token owns a copy of the route, so it does not depend on
    // this object.
    auto token = gtk::SchemeBodies::shared().add(
        window, [route = body](std::function<void(gtk::SchemeBodies::Chunk)> done) { route.read(std::move(done)); });
    if (!token) return fail("Failed to send request: no token for its body could be made");
    std::lock_guard lock(res.mutex);
    res.body_token = *token;
    return carrier ? carrier->url_of(*token) : gtk::SchemeBodies::url_of(*token);
  }
};

// A chunk of the body as fetch_read_body answers it: Base64, nothing at the end.
Result<std::optional<std::string>> encoded_chunk(const Result<std::optional<std::string>>& chunk) {
  if (!chunk) return fail(chunk.error());
  // Only a missing chunk means the end. A chunk that is present but empty is still encoded and
  // sent as data.
  if (!*chunk) return std::nullopt;
  return base64_encode(**chunk);
}

}  // namespace

Json response_head_json(const ResponseHead& h, std::uint64_t rid) {
  Json headers = Json::array();
  // Pairs in an array can carry the same header name twice, which a JSON object could not.
  for (auto& [k, v] : h.headers) headers.push_back(Json::array({bytes_to_byte_string(k), bytes_to_byte_string(v)}));
  return Json{{"status", h.status}, {"statusText", bytes_to_byte_string(h.status_text)},
              {"url", h.url},       {"redirected", h.redirected},
              {"headers", headers}, {"rid", rid}};
}

Result<FetchRequest> fetch_request(const Json& config, const std::vector<std::string>& scope) {
  if (!config.is_object())
    return fail("invalid args `clientConfig` for command `plugin:http|fetch`: expected an object");
  FetchRequest r;
  // A key that is absent and one that is not a string look the same to the callers, so each falls
  // back to its default or its own error.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = text("url");
  if (!url) return fail("invalid args `clientConfig` for command `plugin:http|fetch`: missing url");
  r.url = *url;
  bool http = r.url.rfind("http://", 0) == 0 || r.url.rfind("https://", 0) == 0;
  // One matching pattern is enough, and an empty scope allows nothing.
  bool allowed = false;
  for (auto& p : scope) allowed = allowed || config::url_pattern_match(p, r.url);
  if (!http || !allowed) return fail("url not allowed on the configured scope: " + r.url);
  r.method = text("method").value_or("GET");
  // Runs before the check below, which knows capitals only: "get" becomes "GET" and passes, while
  // "GET /" fails on its space. The cast is needed because toupper is undefined for negative char
  // values.
  for (char& c : r.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (r.method.empty() || r.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-_") != std::string::npos)
    return fail("Failed to build the request: invalid method " + r.method);
  // Missing or null headers mean none; anything else has to be a list of pairs.
  if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
    if (!it->is_array()) return fail("Failed to build the request: the headers are not a list");
    for (auto& h : *it) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return fail("Failed to build the request: a header is not a name and a value");
      auto name = byte_string_to_bytes(h[0].get<std::string>());
      auto value = byte_string_to_bytes(h[1].get<std::string>());
      if (!name || !value) return fail("Failed to build the request: a header holds a character above U+00FF");
      r.headers.emplace_back(std::move(*name), std::move(*value));
    }
  }
  // Needs the method and the full header list in place, so it comes after the loop.
  if (auto fault = header_fault(r)) return fail(*fault);
  // Without data the request keeps its default body. As an example, "aGk=" gives the two bytes
  // "hi".
  if (auto data = text("data")) {
    auto bytes = base64_decode(*data);
    if (!bytes) return fail("Failed to build the request: the body is not Base64");
    r.body = std::move(*bytes);
  }
  std::string redirect = text("redirect").value_or("follow");
  if (redirect == "follow")
    r.redirect = RedirectMode::Follow;
  else if (redirect == "manual")
    r.redirect = RedirectMode::Manual;
  else if (redirect == "error")
    r.redirect = RedirectMode::Error;
  else
    return fail("Failed to build the request: unknown redirect mode " + redirect);
  return r;
}

// Creates the engine on first use. It is shared so that requests and body routes can watch it
// through weak pointers.
HttpEngine& HttpPlugin::engine() {
  if (!engine_) engine_ = std::make_shared<HttpEngine>();
  return *engine_;
}

void HttpPlugin::register_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  auto command = [](std::string_view name) { return plugin_command("http", name); };
  // The request, within the scope of the command's grant.
  reg.sync(command("fetch"), {"client_config"}, [](CallContext& ctx, Json config) -> Result<std::uint64_t> {
    auto* self = TRY(ctx.plugin_as<HttpPlugin>());
    // A refused config returns here, before a transfer or an id exists that would need freeing.
    auto request = TRY(fetch_request(config, ctx.scope));
    auto table = ResourceTable::of(ctx.app);
    auto res = std::make_shared<HttpRequestResource>();
    // Called for its side effect: engine_ is null until the first call, and the next two lines use
    // it directly.
    self->engine();
    res->engine = self->engine_;
    res->transfer = self->engine_->create(std::move(request));
    std::uint64_t rid = table->add(res);
    // A body left unread is released by the engine: drop the page's handle too.
    std::weak_ptr<ResourceTable> weak_table = table;
    // Registered last because the id exists only once the table has added the request. The
    // callback carries the id and not res, which it would otherwise keep alive.
    self->engine_->on_release(res->transfer, [&rt = ctx.app.runtime(), weak_table, rid] {
      rt.post_main([weak_table, rid] { free_ended(weak_table, rid); });
    });
    return rid;
  });
  for (const char* name : {"fetch_cancel", "fetch_cancel_body"})
    reg.sync(command(name), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> Result<void> {
      auto table = ResourceTable::of(ctx.app);
      // The lookup makes an id that names no HTTP request fail the command before anything is
      // closed.
      TRY(table->get<HttpRequestResource>(rid));
      table->close(rid);
      return {};
    });
  // The head, with the URL the page reads the body from.
  reg.deferred(command("fetch_send"), {"rid"}, [](CallContext& ctx, ipc::Reply<Json> reply, std::uint64_t rid) {
    auto self = ctx.plugin_as<HttpPlugin>();
    auto table = ResourceTable::of(ctx.app);
    auto res = table->get<HttpRequestResource>(rid);
    // This handler returns nothing, so failures go out through reply instead of TRY.
    if (!self || !res) return reply(fail(!self ? self.error() : res.error()));
    HttpEngine& engine = (*self)->engine();
    // Shared with the engine's callback, since this handler returns before the head arrives.
    auto pending = std::make_shared<const PendingSend>(PendingSend{
        .rt = ctx.app.runtime(),
        .reply = reply,
        .window = ctx.window,
        .rid = rid,
        .request = *res,
        .carrier = ctx.app.try_state<gtk::BodyCarrier>(),
        .body = {.engine = (*self)->engine_, .transfer = (*res)->transfer, .table = table, .rid = rid},
    });
    engine.send((*res)->transfer, [pending](Result<ResponseHead> head) { pending->answer(std::move(head)); });
  });
  // Answers one chunk per call, so the page repeats it until it gets no value. After that, or
  // after an error, the id is gone.
  reg.deferred(command("fetch_read_body"), {"rid"},
               [](CallContext& ctx, ipc::Reply<std::optional<std::string>> reply, std::uint64_t rid) {
                 auto self = ctx.plugin_as<HttpPlugin>();
                 auto table = ResourceTable::of(ctx.app);
                 auto res = table->get<HttpRequestResource>(rid);
                 if (!self || !res) return reply(fail(!self ? self.error() : res.error()));
                 Runtime& rt = ctx.app.runtime();
                 std::weak_ptr<ResourceTable> weak_table = table;
                 auto answer = [&rt, reply, rid, weak_table](Result<std::optional<std::string>> chunk) {
                   bool ended = !chunk || !*chunk;
                   // The chunk is encoded while this lambda is being built, so the main thread
                   // only frees the request and replies.
                   rt.post_main([reply, out = encoded_chunk(chunk), ended, rid, weak_table] {
                     // A finished body frees its request.
                     if (ended) free_ended(weak_table, rid);
                     reply(out);
                   });
                 };
                 (*self)->engine().read((*res)->transfer, std::move(answer));
               });
}

}  // namespace halvi::plugins
