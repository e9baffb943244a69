#pragma once
// Large calls reach the bridge as the body of a POST to the IPC scheme, not
// as a script message: WebKit hands a script message's text over on the main
// thread at some 20 ms per MiB, a request body it hands over whole, and the
// body is read here on a worker thread. Small calls stay script messages.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk/bridge_script.hpp"
#include "gtk/ipc_bridge.hpp"
#include "platform/runtime.hpp"

namespace halvi::gtk {

// What one window may keep in the host between its requests: the calls it
// has started in pieces and the answers it has not fetched yet. A page that
// starts calls and never ends them must not grow the host without bound.
inline constexpr std::size_t HELD_BYTES_MAX = 128 << 20;
// A call whose next piece, or an answer whose fetch, does not come within
// this time is taken as abandoned: the page sends its pieces back to back
// and fetches an answer as soon as it learns its token.
inline constexpr std::chrono::seconds HELD_IDLE{30};

// Large answers to script-message calls, kept until the page's runtime
// fetches them from the IPC scheme by their token (once), or its page goes;
// and the calls that arrive in pieces, joined until their last piece.
class HeldReplies {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t bytes = HELD_BYTES_MAX;  // per window, calls and answers together
    Clock::duration idle = HELD_IDLE;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  // Where a call in pieces stands in its page's order (see CallOrder).
  struct Slot {
    std::string page;
    std::uint64_t seq = 0;
  };

  HeldReplies() : HeldReplies(Limits{}) {}
  explicit HeldReplies(Limits limits) : limits_(std::move(limits)) {}

  // Told of each call dropped unfinished (refused past the cap or left idle),
  // outside the lock, so that the page's later calls stop waiting for it.
  void on_abandoned(std::function<void(const std::string& window, const Slot&)> abandoned);

  // The script message's reply: `text` itself when short, else a token
  // {"held": "..."} for it. Past the window's cap the text is answered as it
  // is, slower but whole.
  std::string reply_for(const std::string& window, std::string text);
  // Only the window the answer was made for takes it; another's asking
  // leaves it in place.
  std::optional<std::string> take(const std::string& token, const std::string& window);
  // A call's first piece (place 0): its token, or the error when the
  // window's cap is reached or no token can be made.
  Result<std::string> start_call(const std::string& window, std::string piece, Slot slot);
  // A later piece at its place (from 1). The page sends them all at once, so
  // they join in place order whatever order they come in. An unknown token,
  // another window's, or a place taken already or past the last is refused
  // and leaves the call alone; a piece past the cap drops the whole call.
  Result<void> add_to_call(const std::string& token, const std::string& window, std::size_t place, std::string piece);
  // The last piece at its place, for the same window alone: `done` gets the
  // whole text, with `spare` free bytes after it, once every piece before it
  // is in (here and now when they are), or the error that dropped the call
  // meanwhile. Refused as add_to_call refuses, and then `done` is not called.
  using Joined = std::function<void(Result<std::string>)>;
  Result<void> end_call(const std::string& token, const std::string& window, std::size_t place, std::string last,
                        std::size_t spare, Joined done);
  void drop_window(const std::string& window);
  // Bytes held for `window` now.
  std::size_t held_bytes(const std::string& window);

 private:
  struct Entry {
    std::string window, text;
    Clock::time_point touched;
    // Calls only: the pieces that came before their turn, by place; the
    // place the text waits for next; once the last came, the place after it,
    // its spare bytes and who waits for the whole.
    Slot slot;
    std::map<std::size_t, std::string> early;
    std::size_t next = 1, end = 0, spare = 0;
    Joined done;
    std::size_t bytes() const;
  };
  using Texts = std::map<std::string, Entry>;  // token -> entry
  struct Dropped {
    std::string window;
    Slot slot;
    Joined done;  // told `why` when set
    std::string why;
  };
  // Adds a piece to a call of `window` under the lock; a call it completes
  // is taken out into `whole`.
  Result<void> place_piece(const std::string& token, const std::string& window, std::size_t place, std::string& piece,
                           std::vector<Dropped>& dropped, std::optional<Entry>& whole);
  Result<std::string> hold(Texts& texts, const std::string& window, std::string& text, Slot slot);
  // Drops what was left idle; calls among it go to `dropped`. Under the lock.
  void expire(std::vector<Dropped>& dropped);
  std::size_t bytes_of(const std::string& window) const;  // under the lock
  std::string over_cap() const;
  void tell(std::vector<Dropped> dropped);

  Limits limits_;
  std::mutex mutex_;
  Texts held_, calls_;
  std::function<void(const std::string&, const Slot&)> abandoned_;
};

// GBytes that own `text`, taken without a copy.
GBytes* bytes_taking(std::string text);

// Response bodies the page reads through the IPC scheme as binary answers, a
// GET of "body/<token>" for each chunk: the bytes cross without Base64 or a
// script string, and the host's main thread only hands the chunk to WebKit.
// A token is unguessable and answers only the window it was made for.
class SchemeBodies {
 public:
  // A chunk, nothing at the end of the body, or the error that cut it short.
  using Chunk = Result<std::optional<std::string>>;
  // Starts the next read; its answer may come on any thread.
  using Reader = std::function<void(std::function<void(Chunk)>)>;

  // The one table the HTTP plugin fills and the IPC scheme reads.
  static SchemeBodies& shared();
  // The token of a new body of `window`, or nothing when no token can be made.
  std::optional<std::string> add(const std::string& window, Reader read);
  void remove(const std::string& token);
  // Starts a read for `window`; false, with nothing read, for an unknown
  // token or another window's.
  bool read(const std::string& token, const std::string& window, std::function<void(Chunk)> done);
  // Starts a read by the token alone, for a carrier that cannot tell the
  // windows apart (BodyCarrier): the token, made for one page, is the key.
  bool read_by_token(const std::string& token, std::function<void(Chunk)> done);
  std::size_t size() const;
  // Where the page reads the body of a token.
  static std::string url_of(const std::string& token);

 private:
  bool read_if(const std::string& token, const std::string* window, std::function<void(Chunk)>& done);

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, Reader>> bodies_;  // token -> (window, reader)
};

// What the IPC scheme's requests are served with, the same for each.
struct IpcHost {
  IpcBridge& bridge;
  HeldReplies& held;
  Runtime& runtime;
  // Runs work on the main thread.
  std::function<void(std::function<void()>)> post_main;
};

// One request of the IPC scheme and the view it came from.
struct IpcRequest {
  WebKitURISchemeRequest* request = nullptr;
  std::string window;  // empty when the view is not one of ours
  // Sends a value to one of the page's channels (see IpcBridge::handle).
  std::function<void(std::uint64_t, Json)> channel_send;
};

// Answers one request of the IPC scheme (main thread): a POST carries a call,
// or a piece of one ("part/" starts it and answers {"part": token},
// "part/<token>/<place>" adds to it, "last/<token>/<place>" ends it, and the
// call runs when every piece is in); a GET of "reply/<token>" fetches a held
// answer, a GET of "body/<token>" the next chunk of a response body (200
// with its bytes, 204 at its end, 502 with the error). Only a request whose
// Origin is one of the bridge's local origins, from a view of ours, is
// served. A POST's body is read on the run time's blocking pool, then handed
// to the bridge on the main thread. The answer is the bridge's {"ok"}/{"err"}
// text, readable by that origin alone.
void serve_ipc_request(const IpcHost& host, IpcRequest request);

}  // namespace halvi::gtk
