/*
 * Runs HTTP requests for callers on any thread while a single engine thread does the libcurl work.
 * A request is created, sent once and then read piece by piece; calls change the transfer's state
 * under its own lock and post whatever touches curl to a command queue. The engine thread runs
 * those commands, lets curl feed header and body callbacks, then settles finished transfers, held
 * reads and idle responses. A waiting callback is moved out of the transfer before it is called,
 * so two paths racing to answer it cannot both do so. Redirects are followed here by starting a
 * fresh curl handle for the same transfer.
 */
#include "plugins/http_engine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <string_view>

#include "base/loopback.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace halvi::plugins {

namespace {

// The unsigned char parameter matters: isspace is undefined for negative values, which bytes above
// 0x7F can be as plain char. A string of spaces is emptied by the first erase, and the second then
// gets an empty range.
std::string trim(std::string s) {
  auto keep = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), keep));
  s.erase(std::find_if(s.rbegin(), s.rend(), keep).base(), s.end());
  return s;
}

// Built through a function-local static in the engine's constructor, so curl's global setup runs
// once per process and before the first multi handle, even when engines are built on several
// threads.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Emptiness is tested apart because all_of is true for an empty range. A space or a colon is in
// neither set, so "X Bad" is refused.
bool is_token(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_http_url(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace

std::optional<std::string> header_fault(const FetchRequest& request) {
  for (auto& [name, value] : request.headers) {
    if (!is_token(name)) return "Failed to build the request: a header name is not a valid token";
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop before it and look for CR and LF only.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "Failed to build the request: the value of header `" + name + "` contains CR, LF or NUL";
  }
  return std::nullopt;
}

bool is_loopback_url(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed && is_loopback_host(parsed->host);
}

// The bytes waiting for the reader, in pieces of at most a chunk: a read may
// run on the main thread, and takes a piece out whole instead of copying it.
class Pieces {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // With a limit of 4 and a last piece of 3 bytes, appending 6 bytes puts 1 in that piece, 4 in a
  // new one and 1 in another. The limit must be above zero, or the loop would add empty pieces
  // without end.
  void append(std::string_view bytes, std::size_t chunk_limit) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      // A last piece already at or over the limit is left alone, which also keeps the subtraction
      // below from wrapping around.
      if (pieces_.empty() || pieces_.back().size() >= chunk_limit) pieces_.emplace_back();
      std::size_t room = std::min(bytes.size(), chunk_limit - pieces_.back().size());
      pieces_.back().append(bytes.substr(0, room));
      bytes.remove_prefix(room);
    }
  }
  // Must not be called when empty, since front() would then be undefined; serve_reader checks
  // first.
  std::string take_first() {
    std::string first = std::move(pieces_.front());
    pieces_.pop_front();
    size_ -= first.size();
    return first;
  }
  void clear() {
    pieces_.clear();
    size_ = 0;
  }

 private:
  std::deque<std::string> pieces_;
  // The sum of the pieces' lengths, kept up to date so the pause and gathering limits are checked
  // without walking the deque.
  std::size_t size_ = 0;
};

// Shared by the caller, the queued commands and the engine's running map, so it outlives whichever
// lets go first. The mutex covers the flags, callbacks and buffer that callers and the engine
// thread both touch.
struct HttpEngine::Transfer {
  FetchRequest request;
  CURL* easy = nullptr;  // engine thread only
  // Curl keeps only a pointer to this list, so it has to live until the handle is cleaned up.
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  std::mutex mutex;
  bool started = false;
  // Set by more than cancel(): a header fault, a failed or refused head and an idle release set it
  // too. Once it is set, the curl callbacks abort the transfer and a read gets the end.
  bool cancelled = false;
  bool released = false;  // left unread past the idle limit
  bool ended = false;     // the reader got the end of the body
  std::chrono::steady_clock::time_point idle_since;
  std::function<void()> on_release;
  bool finished = false;  // the body has ended (or failed)
  bool paused = false;
  // Kept until the buffer is drained, so a reader gets the bytes that did arrive before it learns
  // of the failure.
  std::optional<std::string> body_error;
  HeadCallback head_done;  // until the head is answered
  bool head_sent = false;
  ChunkCallback reader;  // a waiting read
  Pieces buffer;
  std::size_t chunk_limit = std::numeric_limits<std::size_t>::max();  // set with the head
  std::chrono::microseconds gather{};
  // Starts at the clock's epoch, so a first read is not held unless the gathering wait exceeds the
  // clock's whole reading.
  std::chrono::steady_clock::time_point answered_at;  // when the last chunk was handed out

  // Header block being received (engine thread only).
  std::string status_text;
  // Names are lower-cased, repeated headers stay separate entries, and each new status line clears
  // the list, leaving the last block's headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Redirects followed by the engine itself (engine thread only).
  bool follow_pending = false;
  long redirect_status = 0;
  std::string redirect_to;
  int redirects = 0;
};

namespace {
// Counts running transfers across the whole process, so active() includes those of other engines.
// It goes up in start() and down when a handle is removed.
std::atomic<std::size_t> ACTIVE{0};

// Hands the buffered bytes (at most a chunk) or the end to a waiting reader,
// unless the bytes are still gathering; called with the transfer's lock held,
// answers the call to make once it is released.
std::function<void()> serve_reader(HttpEngine::Transfer& t) {
  if (!t.reader) return {};
  // Bytes are looked at before the end, so a finished or failed body is still handed out
  // completely first.
  if (!t.buffer.empty()) {
    auto now = std::chrono::steady_clock::now();
    // With a gather of 2 ms and the last answer at 10 ms, a read finding 100 bytes at 11 ms is
    // held until 12 ms, while one at 13 ms is answered at once. A finished body or 64 KiB in the
    // buffer ends the hold early.
    if (!t.finished && !t.cancelled && t.buffer.size() < HttpEngine::GATHER_LIMIT && now < t.answered_at + t.gather)
      return {};
    auto cb = std::move(t.reader);
    // A moved-from std::function has no specified state, and this field being empty is what says
    // that no read is waiting.
    t.reader = nullptr;
    std::string chunk = t.buffer.take_first();
    t.idle_since = now;
    t.answered_at = now;
    return
        [cb = std::move(cb), chunk = std::move(chunk)]() mutable { cb(std::optional<std::string>(std::move(chunk))); };
  }
  if (t.finished || t.cancelled) {
    auto cb = std::move(t.reader);
    t.reader = nullptr;
    t.ended = true;
    Result<std::optional<std::string>> end = std::optional<std::string>();
    // A plain cancel ends the body quietly even if curl reported an error for it; an idle release
    // sets the same flag but must tell the reader why.
    if (t.body_error && (!t.cancelled || t.released)) end = fail(*t.body_error);
    return [cb = std::move(cb), end = std::move(end)] { cb(end); };
  }
  // The reader stays in place; later bytes, the end, a cancel or the gathering timer will serve
  // it.
  return {};
}

// The statuses fetch follows.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
}  // namespace

HttpEngine::HttpEngine(HttpWaits waits) : waits_(waits) {
  static CurlInit init;
  multi_ = curl_multi_init();
  // Without libcurl every request fails in send().
  if (multi_) thread_ = std::thread([this] { run(); });
}

HttpEngine::~HttpEngine() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (!multi_) return;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  // The flag is set and the poll woken first, or the join could wait for a whole poll timeout.
  // After the join no other thread uses the handles, so they can be freed here, the easy ones
  // before the multi handle.
  thread_.join();
  for (auto& [easy, t] : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->header_list);
    ACTIVE--;
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::size_t HttpEngine::active() const { return ACTIVE.load(); }

bool HttpEngine::paused(const std::shared_ptr<Transfer>& t) const {
  std::lock_guard lock(t->mutex);
  return t->paused;
}

// The command is queued before the wakeup, and curl remembers a wakeup that arrives between polls,
// so a command cannot be left lying until the next timeout.
void HttpEngine::post(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::shared_ptr<HttpEngine::Transfer> HttpEngine::create(FetchRequest request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  // Copied into the transfer so that serve_reader can time a read without access to the engine.
  t->gather = waits_.gather;
  return t;
}

void HttpEngine::send(const std::shared_ptr<Transfer>& t, HeadCallback done) {
  {
    std::lock_guard lock(t->mutex);
    if (t->cancelled) {
      done(fail("Failed to send request: the request was cancelled"));
      return;
    }
    if (t->started) {
      done(fail("Failed to send request: it was already sent"));
      return;
    }
    // Set under the same lock as the test above, so of two concurrent sends only one goes through.
    t->started = true;
    t->head_done = std::move(done);
  }
  auto fault = header_fault(t->request);
  if (!fault && !multi_) fault = std::string("Failed to send request: ") + curl_easy_strerror(CURLE_FAILED_INIT);
  if (fault) {
    HeadCallback head;
    {
      std::lock_guard lock(t->mutex);
      // Lets a later read end at once instead of complaining that the response has not arrived.
      t->cancelled = true;
      head = std::move(t->head_done);
      t->head_done = nullptr;
    }
    head(fail(*fault));
    return;
  }
  post([this, t] {
    // Registered here and not in start(), which runs again for each redirect and would list the
    // transfer twice for the idle sweep.
    answered_.push_back(t);
    start(t);
  });
}

void HttpEngine::read(const std::shared_ptr<Transfer>& t, ChunkCallback done) {
  std::function<void()> answer;
  bool resume = false, gathering = false;
  {
    std::lock_guard lock(t->mutex);
    if (t->reader) {
      answer = [done] { done(fail("Failed to read the body: another read is under way")); };
    } else if (!t->head_sent && !t->cancelled) {
      answer = [done] { done(fail("Failed to read the body: the response has not arrived")); };
    } else {
      t->reader = std::move(done);
      answer = serve_reader(*t);
      // Bytes are present but serve_reader held them back, so the engine thread has to learn of a
      // deadline it did not know when it went to sleep.
      gathering = !answer && !t->buffer.empty();
      // Resumed well before the buffer runs dry, so the next reads find bytes waiting.
      resume = t->paused && t->buffer.size() <= BUFFER_LIMIT / 2;
    }
  }
  if (answer) answer();
  // The engine's thread times the held read; it may be asleep until the next sweep.
  if (gathering) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (resume)
    post([t] {
      CURL* easy = nullptr;
      {
        std::lock_guard lock(t->mutex);
        // Several reads may each have posted a resume, and the handle may have been removed
        // meanwhile; only the first one that still finds a paused handle acts.
        if (!t->paused || !t->easy) return;
        // Cleared before resuming and with the lock released afterwards, because write_cb runs
        // inside that call, takes the lock and may pause the transfer again.
        t->paused = false;
        easy = t->easy;
      }
      // Resuming delivers the held-back bytes at once, through write_cb.
      curl_easy_pause(easy, CURLPAUSE_CONT);
    });
}

void HttpEngine::cancel(const std::shared_ptr<Transfer>& t) {
  HeadCallback head;
  std::function<void()> reader;
  {
    std::lock_guard lock(t->mutex);
    if (t->cancelled) return;
    t->cancelled = true;
    if (!t->head_sent) head = std::move(t->head_done);
    t->head_done = nullptr;
    // Dropped before serving the reader, so a cancelled body ends at once instead of handing out
    // leftovers.
    t->buffer.clear();
    reader = serve_reader(*t);
  }
  if (head) head(fail("Failed to send request: the request was cancelled"));
  if (reader) reader();
  // Posted even from the engine thread, since a chunk callback may be running inside curl, where
  // the handle must not be removed.
  post([this, t] { remove(t); });
}

void HttpEngine::on_release(const std::shared_ptr<Transfer>& t, std::function<void()> released) {
  std::lock_guard lock(t->mutex);
  t->on_release = std::move(released);
}

// Each transfer is kept on the list or dropped from it by the value returned: true drops it. A
// body that has arrived completely but lies unread is released as well, although its curl handle
// is already gone.
void HttpEngine::release_idle() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(answered_, [&](const std::weak_ptr<Transfer>& weak) {
    auto t = weak.lock();
    if (!t) return true;
    std::function<void()> released;
    {
      std::lock_guard lock(t->mutex);
      if (t->cancelled || t->ended) return true;
      // A waiting reader means the server is the slow side, so that does not count as idle. The
      // clock restarts with the head and with each chunk handed out.
      if (!t->head_sent || t->reader || now - t->idle_since < waits_.idle_limit) return false;
      t->released = true;
      t->cancelled = true;
      t->finished = true;
      t->buffer.clear();
      t->body_error = "Failed to read the response body: it was released after lying unread";
      released = std::move(t->on_release);
      t->on_release = nullptr;
    }
    // Comes before the callback, so that whoever is told of the release already sees the transfer
    // gone from the active count.
    remove(t);
    if (released) released();
    return true;
  });
}

void HttpEngine::remove(const std::shared_ptr<Transfer>& t) {
  // Makes a second removal, or one for a transfer that never started, do nothing. The argument
  // must not refer to the map's own entry, which is erased below.
  if (!t->easy || !running_.count(t->easy)) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  running_.erase(t->easy);
  curl_easy_cleanup(t->easy);
  curl_slist_free_all(t->header_list);
  {
    std::lock_guard lock(t->mutex);
    t->easy = nullptr;
    t->header_list = nullptr;
  }
  ACTIVE--;
}

namespace {

// The head is final once a header block ends that curl will not follow.
void on_header_block_end(HttpEngine::Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // Interim answers such as 103 come before the real head, so the next block is awaited.
  if (status >= 100 && status < 200) return;
  bool has_location = std::any_of(t.headers.begin(), t.headers.end(), [](auto& h) { return h.first == "location"; });
  if (t.request.redirect == RedirectMode::Follow && is_redirect(status) && has_location) {
    // Followed by the engine, which rewrites the method as fetch does.
    auto location = std::find_if(t.headers.begin(), t.headers.end(), [](auto& h) { return h.first == "location"; });
    t.follow_pending = true;
    t.redirect_status = status;
    // A relative location is resolved against the current hop's URL. One that cannot be resolved
    // becomes empty, which follow() turns into a failure.
    t.redirect_to = resolve_url(t.request.url, location->second).value_or("");
    return;
  }
  HttpEngine::HeadCallback done;
  Result<ResponseHead> head = fail("");
  if (t.request.redirect == RedirectMode::Error && is_redirect(status) && has_location) {
    head = fail("Failed to send request: a redirect was answered while the redirect mode is \"error\"");
  } else {
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    head = ResponseHead{status, t.status_text, url ? url : t.request.url, t.redirects > 0, t.headers};
  }
  // A prefix test, so that "text/event-stream; charset=utf-8" counts too. The chunk limit has to
  // be set now, before the first body bytes are cut into pieces.
  bool event_stream = std::any_of(t.headers.begin(), t.headers.end(), [](auto& h) {
    return h.first == "content-type" && ascii_lower(h.second).starts_with("text/event-stream");
  });
  {
    std::lock_guard lock(t.mutex);
    if (t.head_sent || t.cancelled) return;
    t.head_sent = true;
    if (event_stream) t.chunk_limit = HttpEngine::STREAM_CHUNK_LIMIT;
    t.idle_since = std::chrono::steady_clock::now();
    done = std::move(t.head_done);
    t.head_done = nullptr;
    // A refused redirect is marked cancelled so that header_cb stops curl; finish() then sees the
    // head as answered and does not fail it again.
    if (!head) t.cancelled = true;
  }
  // Called without the lock because the callback may go straight on to read() or cancel(), which
  // take it.
  if (done) done(std::move(head));
}

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<HttpEngine::Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t.headers.clear();
    // In "HTTP/1.1 404 Not Found" the second space is at index 12, so the text is "Not Found". A
    // status line without a reason gives an empty text.
    auto first = line.find(' ');
    auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    t.status_text = second == std::string::npos ? std::string() : trim(line.substr(second + 1));
  } else if (line == "\r\n" || line == "\n") {
    on_header_block_end(t);
    // Returning less than was offered makes curl end the transfer with an error; finish() checks
    // follow_pending first and so ignores that error.
    if (t.follow_pending) return 0;  // the redirect's own body is not wanted
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    t.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  std::lock_guard lock(t.mutex);
  return t.cancelled ? 0 : size * n;  // a refused head stops the transfer
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<HttpEngine::Transfer*>(user);
  std::function<void()> answer;
  {
    std::lock_guard lock(t.mutex);
    if (t.cancelled) return 0;
    // Tested before appending, so the buffer can pass 1 MiB by one delivery. From exactly 1 MiB,
    // two reads of 256 KiB bring it down to the half at which read() resumes the transfer.
    if (t.buffer.size() >= HttpEngine::BUFFER_LIMIT && !t.reader) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again on resume
    }
    t.buffer.append(std::string_view(data, size * n), t.chunk_limit);
    answer = serve_reader(t);
  }
  if (answer) answer();
  return size * n;
}

}  // namespace

void HttpEngine::start(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    if (t->cancelled) return;
  }
  CURL* e = curl_easy_init();
  const FetchRequest& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Bounds connecting only; the body has no time limit, since an event stream may stay open
  // indefinitely.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // Otherwise a proxy's answer to CONNECT would reach header_cb and be taken for the response's
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  // The sidecar on the loopback must never be reached through a proxy.
  if (is_loopback_url(r.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // The body options below would turn a GET into a POST, so a GET that has a body names its method
  // explicitly.
  if (r.method == "HEAD")
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else if (r.method != "GET" || r.body)
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.body) {
    // Must precede the copy: without a size curl measures the data with strlen and would cut a
    // body at its first NUL. An empty body gets size 0 and is still sent as a body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body->data());
  }
  // A name with nothing after the colon removes curl's own header, so larger bodies do not wait
  // for a 100 answer first.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  // Checked by send(): every name is a token, no value holds CR, LF or NUL.
  for (auto& [k, v] : r.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  {
    std::lock_guard lock(t->mutex);
    t->easy = e;
    t->header_list = list;
  }
  running_[e] = t;
  ACTIVE++;
  curl_multi_add_handle(static_cast<CURLM*>(multi_), e);
}

// The request after a redirect, as fetch rewrites it: 301 and 302 turn a POST
// into a GET, 303 turns anything but GET and HEAD into one (without its body
// and the headers that described it); 307 and 308 keep method and body. The
// credentials do not travel to another origin.
bool HttpEngine::follow(const std::shared_ptr<Transfer>& t) {
  t->follow_pending = false;
  remove(t);
  FetchRequest& r = t->request;
  std::string cause;
  // The counter goes up before the comparison, so 20 redirects are followed and the 21st fails.
  if (t->redirect_to.empty() || !is_http_url(t->redirect_to))
    cause = "the redirect location is not an http or https URL";
  else if (++t->redirects > MAX_REDIRECTS)
    cause = "more than " + std::to_string(MAX_REDIRECTS) + " redirects";
  if (!cause.empty()) return fail_head(*t, "Failed to send request for url (" + r.url + "): " + cause);
  long s = t->redirect_status;
  if (((s == 301 || s == 302) && r.method == "POST") || (s == 303 && r.method != "GET" && r.method != "HEAD")) {
    r.method = "GET";
    r.body.reset();
    std::erase_if(r.headers, [](auto& h) {
      std::string k = ascii_lower(h.first);
      return k == "content-type" || k == "content-encoding" || k == "content-language" || k == "content-location";
    });
  }
  // Compared before the URL is replaced below, while the request still holds the origin being
  // left.
  if (origin_of(r.url) != origin_of(t->redirect_to))
    std::erase_if(r.headers, [](auto& h) { return ascii_lower(h.first) == "authorization"; });
  r.url = t->redirect_to;
  // The aborted hop may have left a message here, which finish() would otherwise report for the
  // next one.
  t->error[0] = 0;
  start(t);
  return true;
}

bool HttpEngine::fail_head(Transfer& t, std::string cause) {
  HeadCallback head;
  {
    std::lock_guard lock(t.mutex);
    t.finished = true;
    // Someone has already answered the head or cancelled it, so there is no callback left to fail.
    if (t.head_sent || t.cancelled) return true;
    head = std::move(t.head_done);
    t.head_done = nullptr;
    t.head_sent = true;
    t.cancelled = true;
  }
  if (head) head(fail(std::move(cause)));
  return true;
}

void HttpEngine::finish(const std::shared_ptr<Transfer>& t, int code) {
  if (t->follow_pending) {
    follow(t);
    return;
  }
  HeadCallback head;
  std::function<void()> reader;
  {
    std::lock_guard lock(t->mutex);
    t->finished = true;
    // The handle's own message is more specific than the generic text for the code, so it wins
    // when there is one.
    std::string cause = t->error[0] ? t->error : curl_easy_strerror(static_cast<CURLcode>(code));
    if (!t->head_sent && !t->cancelled) {
      head = std::move(t->head_done);
      t->head_done = nullptr;
      t->head_sent = true;
      t->cancelled = true;
      // Curl can succeed without a final head having been seen, and its "no error" text would make
      // a useless cause.
      if (code == CURLE_OK) cause = "the response ended before its head";
      t->body_error = "Failed to send request for url (" + t->request.url + "): " + cause;
    } else if (code != CURLE_OK) {
      t->body_error = "Failed to read the response body: " + cause;
    }
    reader = serve_reader(*t);
  }
  if (head) head(fail(*t->body_error));
  if (reader) reader();
  remove(t);
}

// Answers the held reads whose gathering is over (engine thread); when the
// next one's ends, if any is left.
std::optional<std::chrono::steady_clock::time_point> HttpEngine::serve_gathered() {
  std::optional<std::chrono::steady_clock::time_point> next;
  // Collected first and called after the loop, when no transfer lock is held, because an answered
  // reader may ask for its next chunk right away.
  std::vector<std::function<void()>> answers;
  for (auto& [easy, t] : running_) {
    std::lock_guard lock(t->mutex);
    if (auto answer = serve_reader(*t))
      answers.push_back(std::move(answer));
    else if (t->reader && !t->buffer.empty())
      next = std::min(next.value_or(std::chrono::steady_clock::time_point::max()), t->answered_at + t->gather);
  }
  for (auto& answer : answers) answer();
  return next;
}

void HttpEngine::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // A quarter of the idle limit, kept between 10 ms and 1 s: a limit of 1000 ms sweeps every 250
  // ms, the default two minutes every second.
  auto sweep_every =
      std::min(std::chrono::milliseconds(1000), std::max(waits_.idle_limit / 4, std::chrono::milliseconds(10)));
  auto next_sweep = std::chrono::steady_clock::now() + sweep_every;
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // Swapped out so the commands run without the queue's lock, and callbacks they trigger can
      // post more.
      commands.swap(commands_);
    }
    for (auto& c : commands) c();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      // A copy and not a reference, since finish() erases the map entry and would otherwise lose
      // the transfer while using it.
      auto t = it->second;
      finish(t, msg->data.result);
    }
    auto gathered = serve_gathered();
    auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep) {
      release_idle();
      next_sweep = now + sweep_every;
    }
    // Shortened below when a held read falls due sooner. Rounding up matters: 0.4 ms left would
    // otherwise become a timeout of 0 and spin, and a deadline already past is clamped to 0.
    auto timeout = sweep_every;
    if (gathered)
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*gathered - now), std::chrono::milliseconds(0),
                           sweep_every);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  }
}

}  // namespace halvi::plugins
