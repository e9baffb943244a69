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
  std::mutex mutex;
  std::string body_token;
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
  ~HttpRequestResource() override { forget_body(); }
};

}  // namespace

Json response_head_json(const ResponseHead& h, std::uint64_t rid) {
  Json headers = Json::array();
  for (auto& [k, v] : h.headers) headers.push_back(Json::array({bytes_to_byte_string(k), bytes_to_byte_string(v)}));
  return Json{{"status", h.status}, {"statusText", bytes_to_byte_string(h.status_text)},
              {"url", h.url},       {"redirected", h.redirected},
              {"headers", headers}, {"rid", rid}};
}

Result<FetchRequest> fetch_request(const Json& config, const std::vector<std::string>& scope) {
  if (!config.is_object())
    return fail("invalid args `clientConfig` for command `plugin:http|fetch`: expected an object");
  FetchRequest r;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = text("url");
  if (!url) return fail("invalid args `clientConfig` for command `plugin:http|fetch`: missing url");
  r.url = *url;
  bool http = r.url.rfind("http://", 0) == 0 || r.url.rfind("https://", 0) == 0;
  bool allowed = false;
  for (auto& p : scope) allowed = allowed || config::url_pattern_match(p, r.url);
  if (!http || !allowed) return fail("url not allowed on the configured scope: " + r.url);
  r.method = text("method").value_or("GET");
  for (char& c : r.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (r.method.empty() || r.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-_") != std::string::npos)
    return fail("Failed to build the request: invalid method " + r.method);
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
  if (auto fault = header_fault(r)) return fail(*fault);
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
    auto request = TRY(fetch_request(config, ctx.scope));
    auto table = ResourceTable::of(ctx.app);
    auto res = std::make_shared<HttpRequestResource>();
    self->engine();
    res->engine = self->engine_;
    res->transfer = self->engine_->create(std::move(request));
    std::uint64_t rid = table->add(res);
    // A body left unread is released by the engine: drop the page's handle too.
    std::weak_ptr<ResourceTable> weak_table = table;
    self->engine_->on_release(res->transfer, [&rt = ctx.app.runtime(), weak_table, rid] {
      rt.post_main([weak_table, rid] {
        if (auto t = weak_table.lock()) t->take<HttpRequestResource>(rid);
      });
    });
    return rid;
  });
  for (const char* name : {"fetch_cancel", "fetch_cancel_body"})
    reg.sync(command(name), {"rid"}, [](CallContext& ctx, std::uint64_t rid) -> Result<void> {
      auto table = ResourceTable::of(ctx.app);
      TRY(table->get<HttpRequestResource>(rid));
      table->close(rid);
      return {};
    });
  // The head, with the URL the page reads the body from: the body carrier's
  // binary answers (the IPC scheme's where there is no carrier), for the
  // window that sent the request.
  reg.deferred(command("fetch_send"), {"rid"}, [](CallContext& ctx, ipc::Reply<Json> reply, std::uint64_t rid) {
    auto self = ctx.plugin_as<HttpPlugin>();
    auto table = ResourceTable::of(ctx.app);
    auto res = table->get<HttpRequestResource>(rid);
    if (!self || !res) return reply(fail(!self ? self.error() : res.error()));
    Runtime& rt = ctx.app.runtime();
    std::weak_ptr<HttpEngine> weak_engine = (*self)->engine_;
    std::weak_ptr<HttpRequestResource> weak_res = *res;
    std::weak_ptr<ResourceTable> weak_table = table;
    auto carrier = ctx.app.try_state<gtk::BodyCarrier>();
    (*self)->engine().send((*res)->transfer, [&rt, reply, rid, window = ctx.window, weak_engine, weak_res, weak_table,
                                              carrier](Result<ResponseHead> head) {
      Result<Json> out = head ? Result<Json>(response_head_json(*head, rid)) : Result<Json>(fail(head.error()));
      auto res = weak_res.lock();
      if (out && res) {
        std::weak_ptr<HttpEngine::Transfer> weak_transfer = res->transfer;
        auto token = gtk::SchemeBodies::shared().add(
            window, [weak_engine, weak_transfer, weak_table, rid](std::function<void(gtk::SchemeBodies::Chunk)> done) {
              auto engine = weak_engine.lock();
              auto transfer = weak_transfer.lock();
              if (!engine || !transfer) return done(std::optional<std::string>());
              engine->read(transfer, [done = std::move(done), weak_table, rid](Result<std::optional<std::string>> c) {
                // A finished body frees its request, before the page hears of the end.
                if (!c || !*c)
                  if (auto t = weak_table.lock()) t->take<HttpRequestResource>(rid);
                done(std::move(c));
              });
            });
        if (!token) {
          out = fail("Failed to send request: no token for its body could be made");
        } else {
          std::lock_guard lock(res->mutex);
          res->body_token = *token;
          (*out)["body"] = carrier ? carrier->url_of(*token) : gtk::SchemeBodies::url_of(*token);
        }
      }
      rt.post_main([reply, out = std::move(out)] { reply(out); });
    });
  });
  reg.deferred(command("fetch_read_body"), {"rid"},
               [](CallContext& ctx, ipc::Reply<std::optional<std::string>> reply, std::uint64_t rid) {
                 auto self = ctx.plugin_as<HttpPlugin>();
                 auto table = ResourceTable::of(ctx.app);
                 auto res = table->get<HttpRequestResource>(rid);
                 if (!self || !res) return reply(fail(!self ? self.error() : res.error()));
                 Runtime& rt = ctx.app.runtime();
                 std::weak_ptr<ResourceTable> weak_table = table;
                 (*self)->engine().read((*res)->transfer,
                                        [&rt, reply, rid, weak_table](Result<std::optional<std::string>> chunk) {
                                          Result<std::optional<std::string>> out = std::nullopt;
                                          if (!chunk)
                                            out = fail(chunk.error());
                                          else if (*chunk)
                                            out = base64_encode(**chunk);
                                          bool ended = !chunk || !*chunk;
                                          rt.post_main([reply, out = std::move(out), ended, rid, weak_table] {
                                            // A finished body frees its request.
                                            if (auto t = weak_table.lock(); t && ended)
                                              t->take<HttpRequestResource>(rid);
                                            reply(out);
                                          });
                                        });
               });
}

}  // namespace halvi::plugins
