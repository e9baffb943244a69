#include "gtk/ipc_scheme.hpp"

#include <charconv>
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
  for (auto& d : dropped) {
    if (abandoned) abandoned(d.window, d.slot);
    if (d.done) d.done(fail(d.why));
  }
}

std::size_t HeldReplies::Entry::bytes() const {
  std::size_t n = text.size();
  for (auto& [_, piece] : early) n += piece.size();
  return n;
}

void HeldReplies::expire(std::vector<Dropped>& dropped) {
  auto now = limits_.now();
  std::erase_if(held_, [&](const auto& entry) { return now - entry.second.touched >= limits_.idle; });
  std::erase_if(calls_, [&](auto& entry) {
    if (now - entry.second.touched < limits_.idle) return false;
    dropped.push_back({entry.second.window, entry.second.slot, std::move(entry.second.done),
                       "IPC call refused: a piece of the call never came"});
    return true;
  });
}

std::size_t HeldReplies::bytes_of(const std::string& window) const {
  std::size_t bytes = 0;
  for (auto* texts : {&held_, &calls_})
    for (auto& [_, e] : *texts)
      if (e.window == window) bytes += e.bytes();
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
      Entry& e = texts[*token];
      e.window = window;
      e.text = std::move(text);
      e.touched = limits_.now();
      e.slot = slot;
      out = std::move(*token);
    }
  }
  if (!out && &texts == &calls_) dropped.push_back({window, std::move(slot), nullptr, ""});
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

Result<void> HeldReplies::place_piece(const std::string& token, const std::string& window, std::size_t place,
                                      std::string& piece, std::vector<Dropped>& dropped, std::optional<Entry>& whole) {
  // Joined in place: a call taken out and put back could outlive a
  // drop_window that ran in between.
  auto it = calls_.find(token);
  if (it == calls_.end() || it->second.window != window) return fail(MALFORMED);
  Entry& call = it->second;
  if (place < call.next || call.early.contains(place) || (call.end != 0 && place >= call.end)) return fail(MALFORMED);
  if (bytes_of(window) + piece.size() > limits_.bytes) {
    dropped.push_back({window, std::move(call.slot), std::move(call.done), over_cap()});
    calls_.erase(it);
    return fail(over_cap());
  }
  call.touched = limits_.now();
  if (place == call.next) {
    call.text.append(piece);
    ++call.next;
    for (auto e = call.early.begin(); e != call.early.end() && e->first == call.next; e = call.early.erase(e)) {
      call.text.append(e->second);
      ++call.next;
    }
  } else {
    call.early.emplace(place, std::move(piece));
  }
  if (call.end != 0 && call.next == call.end) {
    whole = std::move(call);
    calls_.erase(it);
  }
  return {};
}

Result<void> HeldReplies::add_to_call(const std::string& token, const std::string& window, std::size_t place,
                                      std::string piece) {
  std::vector<Dropped> dropped;
  std::optional<Entry> whole;
  Result<void> out;
  {
    std::lock_guard lock(mutex_);
    expire(dropped);
    out = place_piece(token, window, place, piece, dropped, whole);
  }
  tell(std::move(dropped));
  if (whole) {
    whole->text.reserve(whole->text.size() + whole->spare);
    whole->done(std::move(whole->text));
  }
  return out;
}

Result<void> HeldReplies::end_call(const std::string& token, const std::string& window, std::size_t place,
                                   std::string last, std::size_t spare, Joined done) {
  std::vector<Dropped> dropped;
  std::optional<Entry> whole;
  Result<void> out;
  {
    std::lock_guard lock(mutex_);
    expire(dropped);
    auto it = calls_.find(token);
    if (it == calls_.end() || it->second.window != window || it->second.end != 0 || place < it->second.next) {
      out = fail(MALFORMED);
    } else {
      // Known before the piece is placed, so that it may complete the call.
      Entry& call = it->second;
      call.end = place + 1;
      call.spare = spare;
      call.done = std::move(done);
      std::size_t before = dropped.size();
      out = place_piece(token, window, place, last, dropped, whole);
      if (!out) {
        // Refused: the caller answers, not `done`. A call still held forgets
        // its end; one dropped past the cap is the last of `dropped`.
        if (auto again = calls_.find(token); again != calls_.end()) {
          again->second.end = 0;
          again->second.done = nullptr;
        }
        if (dropped.size() > before) dropped.back().done = nullptr;
      }
    }
  }
  tell(std::move(dropped));
  if (whole) {
    whole->text.reserve(whole->text.size() + whole->spare);
    whole->done(std::move(whole->text));
  }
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
    finish(request, 403, "", IpcBridge::encode(fail(bridge.refuse("", origin, IpcBridge::Key::Wrong))));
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
  // A call is one body, or pieces: the first starts it ("part/"), the later
  // ones come at once with their places ("part/<token>/<place>"), and the
  // last ("last/<token>/<place>") runs it once every piece is in.
  bool piece = uri.starts_with(PART_PATH), last = uri.starts_with(LAST_PATH);
  bool first = uri == PART_PATH;
  std::string token;
  std::size_t place = 0;
  if ((piece && !first) || last) {
    auto rest = uri.substr(piece ? PART_PATH.size() : LAST_PATH.size());
    auto slash = rest.find('/');
    auto digits = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), place);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || place == 0) {
      finish(request, 404, origin, IpcBridge::encode(fail(MALFORMED)));
      return;
    }
    token = std::string(rest.substr(0, slash));
  }
  // A call dropped unfinished no longer holds back the page's later calls.
  held.on_abandoned([&bridge, post_main](const std::string& window, const HeldReplies::Slot& slot) {
    if (slot.seq != 0) post_main([&bridge, window, slot] { bridge.skip(window, slot.page, slot.seq); });
  });
  // The reader and the answers end on other threads.
  auto req = main_released_ref(request);
  auto body = std::make_shared<GObjectPtr<GInputStream>>(webkit_uri_scheme_request_get_http_body(request));
  auto read = [req, body, origin, &bridge, &held, post_main, window = std::move(window), piece, first, last, place,
               token = std::move(token), channel_send = std::move(channel_send)]() mutable {
    std::string message = read_body(body->get());
    body->reset();
    auto answer = [req, origin, post_main](int status, std::string text) {
      post_main([req, origin, status, text = std::move(text)]() mutable {
        finish(req.get(), status, origin, std::move(text));
      });
    };
    // The whole call, handed to the bridge on the main thread.
    auto run = [req, origin, &bridge, post_main, window, channel_send](std::string message) mutable {
      post_main([req, origin, &bridge, window = std::move(window), message = std::move(message),
                 channel_send = std::move(channel_send)]() mutable {
        bridge.handle(
            window, origin, std::move(message),
            [req, origin](std::string text) { finish(req.get(), 200, origin, std::move(text)); },
            std::move(channel_send));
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
        return answer(403, IpcBridge::encode(fail(bridge.refuse(envelope->cmd, origin, IpcBridge::Key::Wrong))));
      auto started = held.start_call(window, std::move(message), {envelope->page, envelope->seq});
      if (!started) return answer(507, IpcBridge::encode(fail(started.error())));
      return answer(200, Json{{"part", *started}}.dump());
    }
    if (piece) {
      auto added = held.add_to_call(token, window, place, std::move(message));
      return added ? answer(200, "") : refused(added.error());
    }
    if (last) {
      // With the wire reader's spare bytes, so the bridge need not copy it;
      // run on whichever thread brings the call's missing piece.
      auto ended = held.end_call(token, window, place, std::move(message), ipc::wire_padding(),
                                 [run, answer](Result<std::string> joined) mutable {
                                   if (joined)
                                     run(std::move(*joined));
                                   else
                                     answer(404, IpcBridge::encode(fail(joined.error())));
                                 });
      if (!ended) refused(ended.error());
      return;
    }
    run(std::move(message));
  };
  runtime.post_blocking(std::move(read));
}

}  // namespace halvi::gtk
