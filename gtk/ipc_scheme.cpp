#include "gtk/ipc_scheme.hpp"

#include <memory>

#include "base/random.hpp"
#include "gtk/gobject_ptr.hpp"
#include "platform/ipc_wire.hpp"

namespace halvi::gtk {

namespace {

// Finishes the request with `text` as its body (main thread).
void finish(WebKitURISchemeRequest* request, int status, const std::string& origin, std::string text,
            const char* type = "application/json") {
  g_autoptr(GBytes) bytes = bytes_taking(std::move(text));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the asking page may read the answer; a refused one gets none.
  if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

// The whole body, with the spare bytes the wire reader needs.
std::string read_body(GInputStream* body) {
  std::string out;
  if (!body) return out;
  char buf[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    if (out.capacity() < out.size() + static_cast<std::size_t>(n) + ipc::wire_padding())
      out.reserve(std::max(out.capacity() * 2, out.size() + static_cast<std::size_t>(n) + ipc::wire_padding()));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.reserve(out.size() + ipc::wire_padding());
  return out;
}

constexpr const char* MALFORMED = "IPC call refused: malformed message";
constexpr std::string_view REPLY_PATH = "halvi-ipc://localhost/reply/";
constexpr std::string_view BODY_PATH = "halvi-ipc://localhost/body/";
constexpr std::string_view PART_PATH = "halvi-ipc://localhost/part/";
constexpr std::string_view LAST_PATH = "halvi-ipc://localhost/last/";

}  // namespace

GBytes* bytes_taking(std::string text) {
  auto* held = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

SchemeBodies& SchemeBodies::shared() {
  static SchemeBodies bodies;
  return bodies;
}

std::optional<std::string> SchemeBodies::add(const std::string& window, Reader read) {
  auto token = random_hex(16);
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  bodies_[*token] = {window, std::move(read)};
  return *token;
}

void SchemeBodies::remove(const std::string& token) {
  Reader dropped;  // destroyed outside the lock: it may hold the last reference of its body
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(token);
  if (it == bodies_.end()) return;
  dropped = std::move(it->second.second);
  bodies_.erase(it);
}

bool SchemeBodies::read(const std::string& token, const std::string& window, std::function<void(Chunk)> done) {
  return read_if(token, &window, done);
}

bool SchemeBodies::read_by_token(const std::string& token, std::function<void(Chunk)> done) {
  return read_if(token, nullptr, done);
}

bool SchemeBodies::read_if(const std::string& token, const std::string* window, std::function<void(Chunk)>& done) {
  Reader reader;
  {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(token);
    if (it == bodies_.end() || (window && it->second.first != *window)) return false;
    reader = it->second.second;
  }
  reader(std::move(done));
  return true;
}

std::size_t SchemeBodies::size() const {
  std::lock_guard lock(mutex_);
  return bodies_.size();
}

std::string SchemeBodies::url_of(const std::string& token) { return std::string(BODY_PATH) + token; }

void HeldReplies::on_abandoned(std::function<void(const std::string&, const Slot&)> abandoned) {
  std::lock_guard lock(mutex_);
  abandoned_ = std::move(abandoned);
}

void HeldReplies::tell(std::vector<Dropped> dropped) {
  if (dropped.empty()) return;
  std::function<void(const std::string&, const Slot&)> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned = abandoned_;
  }
  if (abandoned)
    for (auto& d : dropped) abandoned(d.window, d.slot);
}

void HeldReplies::expire(std::vector<Dropped>& dropped) {
  auto now = limits_.now();
  std::erase_if(held_, [&](const auto& entry) { return now - entry.second.touched >= limits_.idle; });
  std::erase_if(calls_, [&](const auto& entry) {
    if (now - entry.second.touched < limits_.idle) return false;
    dropped.push_back({entry.second.window, entry.second.slot});
    return true;
  });
}

std::size_t HeldReplies::bytes_of(const std::string& window) const {
  std::size_t bytes = 0;
  for (auto* texts : {&held_, &calls_})
    for (auto& [_, e] : *texts)
      if (e.window == window) bytes += e.text.size();
  return bytes;
}

std::string HeldReplies::over_cap() const {
  std::size_t b = limits_.bytes;
  std::string cap = b % (1 << 20) == 0 ? std::to_string(b >> 20) + " MiB" : std::to_string(b) + " bytes";
  return "IPC call refused: the window's unfinished calls and unfetched answers would hold more than " + cap;
}

// Moves `text` in only when a token was made and the window's cap allows
// it, so a caller may still use it otherwise. The cap is checked and the
// text put in under one lock: concurrent starts cannot pass it together.
Result<std::string> HeldReplies::hold(Texts& texts, const std::string& window, std::string& text, Slot slot) {
  auto token = random_hex(16);
  std::vector<Dropped> dropped;
  Result<std::string> out = fail("IPC call refused: no token could be made");
  {
    std::lock_guard lock(mutex_);
    expire(dropped);
    if (bytes_of(window) + text.size() > limits_.bytes) {
      out = fail(over_cap());
    } else if (token) {
      texts[*token] = {window, std::move(text), limits_.now(), slot};
      out = std::move(*token);
    }
  }
  if (!out && &texts == &calls_) dropped.push_back({window, std::move(slot)});
  tell(std::move(dropped));
  return out;
}

std::string HeldReplies::reply_for(const std::string& window, std::string text) {
  if (text.size() <= IPC_LARGE_CALL) return text;
  auto token = hold(held_, window, text, {});
  if (!token) return text;
  return R"({"held":")" + *token + "\"}";
}

std::optional<std::string> HeldReplies::take(const std::string& token, const std::string& window) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(token);
  if (it == held_.end() || it->second.window != window) return std::nullopt;
  std::string text = std::move(it->second.text);
  held_.erase(it);
  return text;
}

Result<std::string> HeldReplies::start_call(const std::string& window, std::string piece, Slot slot) {
  return hold(calls_, window, piece, std::move(slot));
}

Result<void> HeldReplies::add_to_call(const std::string& token, const std::string& window, std::string_view piece) {
  std::vector<Dropped> dropped;
  Result<void> out;
  {
    // Appended in place: a call taken out and put back could outlive a
    // drop_window that ran in between.
    std::lock_guard lock(mutex_);
    expire(dropped);
    auto it = calls_.find(token);
    if (it == calls_.end() || it->second.window != window) {
      out = fail(MALFORMED);
    } else if (bytes_of(window) + piece.size() > limits_.bytes) {
      dropped.push_back({window, std::move(it->second.slot)});
      calls_.erase(it);
      out = fail(over_cap());
    } else {
      it->second.text.append(piece);
      it->second.touched = limits_.now();
    }
  }
  tell(std::move(dropped));
  return out;
}

Result<std::string> HeldReplies::take_call(const std::string& token, const std::string& window, std::string_view last,
                                           std::size_t spare) {
  Result<std::string> out = fail(MALFORMED);
  std::vector<Dropped> dropped;
  {
    std::lock_guard lock(mutex_);
    expire(dropped);
    auto it = calls_.find(token);
    if (it != calls_.end() && it->second.window == window) {
      if (bytes_of(window) + last.size() > limits_.bytes) {
        dropped.push_back({window, std::move(it->second.slot)});
        out = fail(over_cap());
      } else {
        std::string text = std::move(it->second.text);
        text.reserve(text.size() + last.size() + spare);
        text.append(last);
        out = std::move(text);
      }
      calls_.erase(it);
    }
  }
  tell(std::move(dropped));
  return out;
}

void HeldReplies::drop_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  for (auto* texts : {&held_, &calls_})
    std::erase_if(*texts, [&](const auto& entry) { return entry.second.window == window; });
}

std::size_t HeldReplies::held_bytes(const std::string& window) {
  std::lock_guard lock(mutex_);
  return bytes_of(window);
}

void serve_ipc_request(WebKitURISchemeRequest* request, IpcBridge& bridge, HeldReplies& held, Runtime& runtime,
                       std::function<void(std::function<void()>)> post_main, std::string window,
                       std::function<void(std::uint64_t, Json)> channel_send) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  // WebKit stamps every cross-origin request with the page's origin, and a
  // page cannot set it: the same check as the relay's stamp. The key inside
  // the body is checked by the bridge as for any call.
  if (origin.empty() || !bridge.is_local(origin) || window.empty()) {
    finish(request, 403, "", IpcBridge::encode(fail(bridge.refuse("", origin, false))));
    return;
  }
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (method && std::string_view(method) == "GET" && uri.starts_with(REPLY_PATH)) {
    auto text = held.take(std::string(uri.substr(REPLY_PATH.size())), window);
    if (!text) {
      finish(request, 404, origin, IpcBridge::encode(fail(MALFORMED)));
      return;
    }
    finish(request, 200, origin, std::move(*text));
    return;
  }
  if (method && std::string_view(method) == "GET" && uri.starts_with(BODY_PATH)) {
    auto req = main_released_ref(request);
    auto answer = [req, origin](SchemeBodies::Chunk chunk) {
      if (!chunk)
        finish(req.get(), 502, origin, IpcBridge::encode(fail(chunk.error())));
      else if (!*chunk)
        finish(req.get(), 204, origin, "", "application/octet-stream");
      else
        finish(req.get(), 200, origin, std::move(**chunk), "application/octet-stream");
    };
    // A chunk already buffered is answered here and now; one that arrives
    // later, on the HTTP engine's thread, is posted to the main thread, which
    // only wraps the bytes it is handed.
    struct Pending {
      std::mutex mutex;
      bool reading = true;
      std::optional<SchemeBodies::Chunk> early;
    };
    auto pending = std::make_shared<Pending>();
    bool known = SchemeBodies::shared().read(
        std::string(uri.substr(BODY_PATH.size())), window, [pending, answer, post_main](SchemeBodies::Chunk chunk) {
          {
            std::lock_guard lock(pending->mutex);
            if (pending->reading) {
              pending->early = std::move(chunk);
              return;
            }
          }
          post_main([answer, chunk = std::move(chunk)]() mutable { answer(std::move(chunk)); });
        });
    if (!known) {
      finish(request, 404, origin, IpcBridge::encode(fail("IPC call refused: no such body")));
      return;
    }
    std::optional<SchemeBodies::Chunk> early;
    {
      std::lock_guard lock(pending->mutex);
      pending->reading = false;
      early = std::move(pending->early);
    }
    if (early) answer(std::move(*early));
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    finish(request, 405, origin, IpcBridge::encode(fail(MALFORMED)));
    return;
  }
  // A call is one body, or pieces the page sends one after another: the
  // first starts it, the last runs it.
  bool piece = uri.starts_with(PART_PATH), last = uri.starts_with(LAST_PATH);
  bool first = uri == PART_PATH;
  std::string token(uri.substr(piece ? PART_PATH.size() : last ? LAST_PATH.size() : uri.size()));
  // A call dropped unfinished no longer holds back the page's later calls.
  held.on_abandoned([&bridge, post_main](const std::string& window, const HeldReplies::Slot& slot) {
    if (slot.seq != 0) post_main([&bridge, window, slot] { bridge.skip(window, slot.page, slot.seq); });
  });
  // The reader and the answers end on other threads.
  auto req = main_released_ref(request);
  auto body = std::make_shared<GObjectPtr<GInputStream>>(webkit_uri_scheme_request_get_http_body(request));
  auto read = [req, body, origin, &bridge, &held, post_main, window = std::move(window), piece, first, last,
               token = std::move(token), channel_send = std::move(channel_send)]() mutable {
    std::string message = read_body(body->get());
    body->reset();
    auto answer = [&](int status, std::string text) {
      post_main([req, origin, status, text = std::move(text)]() mutable {
        finish(req.get(), status, origin, std::move(text));
      });
    };
    auto refused = [&](const std::string& why) { answer(404, IpcBridge::encode(fail(why))); };
    if (first) {
      // Only a call of our runtime is kept while its pieces come: the
      // envelope, whole in the first piece, carries the key and the call's
      // place in the page's order.
      auto envelope = ipc::read_envelope(message);
      if (!envelope) return refused(MALFORMED);
      if (!bridge.key_matches(*envelope))
        return answer(403, IpcBridge::encode(fail(bridge.refuse(envelope->cmd, origin, false))));
      auto started = held.start_call(window, std::move(message), {envelope->page, envelope->seq});
      if (!started) return answer(507, IpcBridge::encode(fail(started.error())));
      return answer(200, Json{{"part", *started}}.dump());
    }
    if (piece) {
      auto added = held.add_to_call(token, window, message);
      return added ? answer(200, "") : refused(added.error());
    }
    if (last) {
      // With the wire reader's spare bytes, so the bridge need not copy it.
      auto joined = held.take_call(token, window, message, ipc::wire_padding());
      if (!joined) return refused(joined.error());
      message = std::move(*joined);
    }
    post_main([req, origin, &bridge, window = std::move(window), message = std::move(message),
               channel_send = std::move(channel_send)]() mutable {
      bridge.handle(
          window, origin, std::move(message),
          [req, origin](std::string text) { finish(req.get(), 200, origin, std::move(text)); },
          std::move(channel_send));
    });
  };
  runtime.post_blocking(std::move(read));
}

}  // namespace halvi::gtk
