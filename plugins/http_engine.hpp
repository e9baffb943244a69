#pragma once
// The page's native HTTP requests on libcurl: one thread drives every
// transfer through a multi handle, so endless bodies (the event stream) cost
// no thread of their own and nothing runs on the main thread. A response's
// head is answered as soon as its final header block has arrived; its body is
// read chunk by chunk, and a reader that falls behind pauses the transfer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvi::plugins {

enum class RedirectMode { Follow, Manual, Error };

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  RedirectMode redirect = RedirectMode::Follow;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;                                           // after redirects
  bool redirected = false;                                   // whether a redirect was followed
  std::vector<std::pair<std::string, std::string>> headers;  // values as received, any bytes
};

// Why a request's headers cannot be sent as given (a name that is not a
// token, a value with CR, LF or NUL), or nothing when they can.
std::optional<std::string> header_fault(const FetchRequest& request);

// Whether a URL's host is the loopback (`is_loopback_host`): such requests
// never go through a proxy.
bool is_loopback_url(const std::string& url);

// How long the engine lets things wait; tests stretch or shorten them.
struct HttpWaits {
  // A response whose body nobody reads for this long is released.
  std::chrono::milliseconds idle_limit = std::chrono::minutes(2);
  // How long after its last answer a read is held to gather more bytes.
  std::chrono::microseconds gather = std::chrono::milliseconds(2);
};

class HttpEngine {
 public:
  struct Transfer;
  using HeadCallback = std::function<void(Result<ResponseHead>)>;
  // A chunk of the body, nothing at its end, or the error that cut it short.
  using ChunkCallback = std::function<void(Result<std::optional<std::string>>)>;

  // Bytes buffered per transfer before it is paused for its reader.
  static constexpr std::size_t BUFFER_LIMIT = 1 << 20;
  // Bytes of an event stream handed to one read. Its reader decodes each
  // chunk in one task, so a burst that has filled the buffer must not reach
  // it whole; but each read is a request to the IPC scheme, whose fixed cost
  // falls on the host's main thread, so a chunk holds a good many events.
  // Other bodies are read whole by the page anyway: they get all that is
  // buffered.
  static constexpr std::size_t STREAM_CHUNK_LIMIT = 256 * 1024;
  // A read is answered once this much is buffered, or once the gathering
  // wait since the previous answer is over, or at the end: the page reads
  // faster than a stream of small events comes, and each read's fixed cost
  // falls on the host's main thread. A lone event after a quiet spell goes
  // at once, so the wait bounds the delay of any byte.
  static constexpr std::size_t GATHER_LIMIT = 64 * 1024;
  static constexpr int MAX_REDIRECTS = 20;

  explicit HttpEngine(HttpWaits waits = {});
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  std::shared_ptr<Transfer> create(FetchRequest request);
  // Starts the transfer; `done` gets the head (on the engine's thread).
  void send(const std::shared_ptr<Transfer>& t, HeadCallback done);
  // The next chunk (at most one read at a time per transfer), held while
  // it gathers as GATHER_LIMIT says.
  void read(const std::shared_ptr<Transfer>& t, ChunkCallback done);
  // Stops the transfer: a pending head fails, a pending read ends the body.
  void cancel(const std::shared_ptr<Transfer>& t);
  // Called (on the engine's thread) when the transfer's body sat unread past
  // the idle limit and was released.
  void on_release(const std::shared_ptr<Transfer>& t, std::function<void()> released);

  std::size_t active() const;
  // Whether the transfer waits for its reader with a full buffer.
  bool paused(const std::shared_ptr<Transfer>& t) const;

 private:
  void run();
  void post(std::function<void()> command);
  void start(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, int code);
  void remove(const std::shared_ptr<Transfer>& t);
  bool follow(const std::shared_ptr<Transfer>& t);
  static bool fail_head(Transfer& t, std::string cause);
  void release_idle();
  std::optional<std::chrono::steady_clock::time_point> serve_gathered();

  HttpWaits waits_;

  void* multi_ = nullptr;  // CURLM*
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stop_ = false;
  std::map<void*, std::shared_ptr<Transfer>> running_;  // by CURL*; engine thread only
  std::vector<std::weak_ptr<Transfer>> answered_;       // heads sent; engine thread only
  std::thread thread_;
};

}  // namespace halvi::plugins
