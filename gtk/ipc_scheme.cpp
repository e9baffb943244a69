#include "gtk/ipc_scheme.hpp"

#include <charconv>
#include <memory>

#include "base/random.hpp"
#include "gtk/gobject_ptr.hpp"
#include "platform/ipc_wire.hpp"

namespace halvi::gtk {

namespace {

// Finishes the request with `text` as its body (main thread).
void respond(WebKitURISchemeRequest* request, int status, const std::string& origin, std::string text,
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

namespace {

// Where one request's answer goes, readable by the asking origin alone.
// Copies share the request and may cross threads; it is finished on the
// main thread.
class Responder {
 public:
  Responder(WebKitURISchemeRequest* request, std::string origin, std::function<void(std::function<void()>)> post_main)
      : request_(main_released_ref(request)), origin_(std::move(origin)), post_main_(std::move(post_main)) {}

  // Main thread.
  void finish(int status, std::string text, const char* type = "application/json") const {
    respond(request_.get(), status, origin_, std::move(text), type);
  }
  void refuse(int status, const std::string& why) const { finish(status, IpcBridge::encode(fail(why))); }
  // Any thread: the answer is handed to the main thread.
  void post(int status, std::string text) const {
    post_main_([self = *this, status, text = std::move(text)]() mutable { self.finish(status, std::move(text)); });
  }
  void post_refusal(int status, const std::string& why) const { post(status, IpcBridge::encode(fail(why))); }

  const std::string& origin() const { return origin_; }

 private:
  std::shared_ptr<WebKitURISchemeRequest> request_;
  std::string origin_;
  std::function<void(std::function<void()>)> post_main_;
};

// Hands a body's chunk to its answer. A reader may call back before its
// start has returned (a chunk it had buffered): that chunk is kept and
// answered here and now once `started` is told. One that comes later, on
// the HTTP engine's thread, is posted to the main thread, which only wraps
// the bytes it is handed.
class ChunkHandoff {
 public:
  using Answer = std::function<void(SchemeBodies::Chunk)>;
  ChunkHandoff(Answer answer, std::function<void(std::function<void()>)> post_main)
      : answer_(std::move(answer)), post_main_(std::move(post_main)) {}

  // The reader's callback (any thread).
  void arrived(SchemeBodies::Chunk chunk) {
    {
      std::lock_guard lock(mutex_);
      if (starting_) {
        early_ = std::move(chunk);
        return;
      }
    }
    post_main_([answer = answer_, chunk = std::move(chunk)]() mutable { answer(std::move(chunk)); });
  }
  // The read's start has returned (main thread).
  void started() {
    std::optional<SchemeBodies::Chunk> early;
    {
      std::lock_guard lock(mutex_);
      starting_ = false;
      early = std::move(early_);
    }
    if (early) answer_(std::move(*early));
  }

 private:
  Answer answer_;
  std::function<void(std::function<void()>)> post_main_;
  std::mutex mutex_;
  bool starting_ = true;
  std::optional<SchemeBodies::Chunk> early_;
};

// Which part of a call a POST carries: the whole call, or one of its
// pieces. The first piece starts it ("part/"), the later ones come at once
// with their places ("part/<token>/<place>"), and the last
// ("last/<token>/<place>") runs it once every piece is in.
struct CallPath {
  enum class Kind { Whole, First, Piece, Last };
  Kind kind = Kind::Whole;
  std::string token;
  std::size_t place = 0;  // from 1, for Piece and Last
};

// The path of a POST, or nothing when a piece's token and place cannot be read.
std::optional<CallPath> read_call_path(std::string_view uri) {
  if (uri == PART_PATH) return CallPath{.kind = CallPath::Kind::First, .token = {}, .place = 0};
  bool piece = uri.starts_with(PART_PATH);
  if (!piece && !uri.starts_with(LAST_PATH)) return CallPath{};
  auto rest = uri.substr(piece ? PART_PATH.size() : LAST_PATH.size());
  auto slash = rest.find('/');
  auto digits = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::size_t place = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), place);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || place == 0) return std::nullopt;
  return CallPath{.kind = piece ? CallPath::Kind::Piece : CallPath::Kind::Last,
                  .token = std::string(rest.substr(0, slash)),
                  .place = place};
}

// A call posted by a view of ours from a local origin, on its way to the
// bridge; copies cross threads.
struct PostedCall {
  IpcHost host;
  Responder answer;
  std::string window;
  std::function<void(std::uint64_t, Json)> channel_send;
};

// "reply/<token>": a held answer, fetched once by the window it was made for.
void serve_held_reply(const IpcHost& host, const Responder& answer, const std::string& window, std::string_view token) {
  auto text = host.held.take(std::string(token), window);
  if (!text) return answer.refuse(404, MALFORMED);
  answer.finish(200, std::move(*text));
}

// "body/<token>": the next chunk of a response body.
void serve_body_chunk(const IpcHost& host, const Responder& answer, const std::string& window, std::string_view token) {
  auto handoff = std::make_shared<ChunkHandoff>(
      [answer](SchemeBodies::Chunk chunk) {
        if (!chunk)
          answer.refuse(502, chunk.error());
        else if (!*chunk)
          answer.finish(204, "", "application/octet-stream");
        else
          answer.finish(200, std::move(**chunk), "application/octet-stream");
      },
      host.post_main);
  bool known = SchemeBodies::shared().read(
      std::string(token), window, [handoff](SchemeBodies::Chunk chunk) { handoff->arrived(std::move(chunk)); });
  if (!known) return answer.refuse(404, "IPC call refused: no such body");
  handoff->started();
}

// From any thread: the whole call, handed to the bridge on the main thread.
void run_call(PostedCall call, std::string message) {
  auto post_main = call.host.post_main;
  post_main([call = std::move(call), message = std::move(message)]() mutable {
    call.host.bridge.handle(
        call.window, call.answer.origin(), std::move(message),
        [answer = call.answer](std::string text) { answer.finish(200, std::move(text)); },
        std::move(call.channel_send));
  });
}

// A call's first piece, kept while the others come. Only a call of our
// runtime is kept: the envelope, whole in the first piece, carries the key
// and the call's place in the page's order.
void start_call(const PostedCall& call, std::string first) {
  auto envelope = ipc::read_envelope(first);
  if (!envelope) return call.answer.post_refusal(404, MALFORMED);
  if (!call.host.bridge.key_matches(*envelope))
    return call.answer.post_refusal(
        403, call.host.bridge.refuse(envelope->cmd, call.answer.origin(), IpcBridge::Key::Wrong));
  auto started = call.host.held.start_call(call.window, std::move(first), {envelope->page, envelope->seq});
  if (!started) return call.answer.post_refusal(507, started.error());
  call.answer.post(200, Json{{"part", *started}}.dump());
}

// A later piece, at its place.
void add_piece(const PostedCall& call, const CallPath& path, std::string piece) {
  auto added = call.host.held.add_to_call(path.token, call.window, path.place, std::move(piece));
  if (!added) return call.answer.post_refusal(404, added.error());
  call.answer.post(200, "");
}

// The last piece: the call runs, with the wire reader's spare bytes so the
// bridge need not copy it, on whichever thread brings its missing piece.
void end_call(const PostedCall& call, const CallPath& path, std::string last) {
  auto ended = call.host.held.end_call(path.token, call.window, path.place, std::move(last), ipc::wire_padding(),
                                       [call](Result<std::string> joined) {
                                         if (!joined) return call.answer.post_refusal(404, joined.error());
                                         run_call(call, std::move(*joined));
                                       });
  if (!ended) call.answer.post_refusal(404, ended.error());
}

// A POST: its body is read on the blocking pool, then goes its path's way.
void serve_call(const IpcHost& host, const Responder& answer, IpcRequest asked, std::string_view uri) {
  auto path = read_call_path(uri);
  if (!path) return answer.refuse(404, MALFORMED);
  // A call dropped unfinished no longer holds back the page's later calls.
  host.held.on_abandoned(
      [&bridge = host.bridge, post_main = host.post_main](const std::string& window, const HeldReplies::Slot& slot) {
        if (slot.seq != 0) post_main([&bridge, window, slot] { bridge.skip(window, slot.page, slot.seq); });
      });
  auto body = std::make_shared<GObjectPtr<GInputStream>>(webkit_uri_scheme_request_get_http_body(asked.request));
  PostedCall call{host, answer, std::move(asked.window), std::move(asked.channel_send)};
  host.runtime.post_blocking([call = std::move(call), path = std::move(*path), body]() mutable {
    std::string message = read_body(body->get());
    body->reset();
    switch (path.kind) {
      case CallPath::Kind::Whole:
        return run_call(std::move(call), std::move(message));
      case CallPath::Kind::First:
        return start_call(call, std::move(message));
      case CallPath::Kind::Piece:
        return add_piece(call, path, std::move(message));
      case CallPath::Kind::Last:
        return end_call(call, path, std::move(message));
    }
  });
}

}  // namespace

void serve_ipc_request(const IpcHost& host, IpcRequest asked) {
  WebKitURISchemeRequest* request = asked.request;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  // WebKit stamps every cross-origin request with the page's origin, and a
  // page cannot set it: the same check as the relay's stamp. The key inside
  // the body is checked by the bridge as for any call; here it is unread.
  if (origin.empty() || !host.bridge.is_local(origin) || asked.window.empty()) {
    respond(request, 403, "", IpcBridge::encode(fail(host.bridge.refuse("", origin, IpcBridge::Key::Wrong))));
    return;
  }
  Responder answer(request, std::move(origin), host.post_main);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view verb = method ? method : "";
  if (verb == "GET" && uri.starts_with(REPLY_PATH))
    return serve_held_reply(host, answer, asked.window, uri.substr(REPLY_PATH.size()));
  if (verb == "GET" && uri.starts_with(BODY_PATH))
    return serve_body_chunk(host, answer, asked.window, uri.substr(BODY_PATH.size()));
  if (verb != "POST") return answer.refuse(405, MALFORMED);
  serve_call(host, answer, std::move(asked), uri);
}

}  // namespace halvi::gtk
