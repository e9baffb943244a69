#pragma once
// The host side of the IPC bridge, free of toolkit calls: checks the sender,
// routes host commands to the registry and "plugin:NAME|CMD" calls through
// the capability tables to their plugin.
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "gtk/call_order.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "platform/ipc_wire.hpp"
#include "platform/plugin.hpp"

namespace halvi::gtk {

class IpcBridge {
 public:
  IpcBridge(App& app, const ipc::CommandRegistry& registry, const config::CapabilityTable& caps, std::string invoke_key,
            std::vector<std::string> local_origins);

  void add_plugin(std::shared_ptr<ShellPlugin> plugin);
  const std::vector<std::shared_ptr<ShellPlugin>>& plugins() const { return plugins_; }

  bool is_local(std::string_view url) const;
  const std::vector<std::string>& local_origins() const { return local_origins_; }
  const std::string& key() const { return key_; }

  // One raw message from a document of `window`; `sender` is that document's
  // origin (or URL). `reply` gets {"ok": value} or {"err": text} as JSON text,
  // on the main thread. A message with wire_padding() spare capacity is kept
  // as it is, any other is copied once.
  void handle(const std::string& window, const std::string& sender, std::string message,
              std::function<void(std::string)> reply,
              std::function<void(std::uint64_t channel, Json value)> channel_send);

  static std::string encode(const Result<Json>& r);

  // Whether a call's envelope carries this start's invoke key (any thread).
  bool key_matches(const ipc::Envelope& envelope) const;
  // A call of `window` that the host dropped before it reached `handle` (a
  // call in pieces refused or abandoned): the page's later calls no longer
  // wait for it. Main thread.
  void skip(const std::string& window, const std::string& page, std::uint64_t seq) { order_.skip(window, page, seq); }
  // Calls of `window` waiting for an earlier one (tests).
  std::size_t calls_waiting(const std::string& window) const { return order_.waiting(window); }

  // Called on the thread that parses each call's argument object (tests).
  void observe_parses(std::function<void()> observer) { parse_observer_ = std::move(observer); }

  // Whether a refused call carried this start's invoke key, as its log line says.
  enum class Key { Valid, Wrong };
  // Logs a refused call (cut short, rate-limited) and answers the text the
  // caller gets; `cmd` is empty when the call was refused unread.
  std::string refuse(std::string_view cmd, std::string_view sender, Key key);

  // What refused calls may write to the log: a few per interval, each cut
  // short, then one line counting what was left out.
  struct RefusalLog {
    std::size_t burst = 5;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
    std::chrono::steady_clock::time_point window_start{};
    std::size_t logged = 0, suppressed = 0;
    // Whether this refusal may be logged now; `suppressed` is set to the
    // count left out before it.
    bool admit(std::chrono::steady_clock::time_point now, std::size_t& suppressed_before);
  };

 private:
  // Checks a plugin call by its name and grant; the answer runs it with its
  // parsed arguments on the main thread.
  Result<std::function<void(Json)>> route_plugin(const std::string& window, bool local, const std::string& cmd,
                                                 std::function<void(Result<Json>)> reply);
  // A call's arguments inside its message (see ipc::Envelope).
  struct CallArgs {
    std::string_view object;
    bool has_text = false;
    std::string text_key;
    std::string_view text;
  };
  void run(const std::string& window, const std::string& cmd, std::shared_ptr<const std::string> text, CallArgs args,
           std::function<void(Result<Json>)> answer, std::function<void(std::uint64_t, Json)> channel_send);
  void parse_plugin_args(std::size_t size, std::function<Result<Json>()> read_args, std::function<void(Json)> run,
                         std::function<void(Result<Json>)> answer);

  App& app_;
  const ipc::CommandRegistry& registry_;
  const config::CapabilityTable& caps_;
  std::string key_;
  std::vector<std::string> local_origins_;
  std::vector<std::shared_ptr<ShellPlugin>> plugins_;
  // Large plugin arguments are parsed here, one at a time, in call order.
  asio::strand<asio::any_io_executor> plugin_parses_;
  std::size_t plugin_parses_pending_ = 0;  // main thread only
  std::function<void()> parse_observer_;
  CallOrder order_;  // main thread only
  std::mutex refusal_mutex_;
  RefusalLog refusals_;
};

// At most `limit` bytes of `text`, cut at a UTF-8 boundary, with a mark
// saying how long it was.
std::string cut_for_log(std::string_view text, std::size_t limit = 200);

}  // namespace halvi::gtk
