#pragma once
// Large calls reach the bridge as the body of a POST to the IPC scheme, not
// as a script message: WebKit hands a script message's text over on the main
// thread at some 20 ms per MiB, a request body it hands over whole, and the
// body is read here on a worker thread. Small calls stay script messages.
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "gtk/bridge_script.hpp"
#include "gtk/ipc_bridge.hpp"

namespace halvi::gtk {

// Large answers to script-message calls, kept until the page's runtime
// fetches them from the IPC scheme by their token (once), or its page goes.
class HeldReplies {
 public:
  // The script message's reply: `text` itself when short, else a token
  // {"held": "..."} for it.
  std::string reply_for(const std::string& window, std::string text);
  std::optional<std::string> take(const std::string& token);
  void drop_window(const std::string& window);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> held_;  // token -> (window, text)
};

// Answers one request of the IPC scheme (main thread): a POST carries a call,
// a GET of "reply/<token>" fetches a held answer. Only a POST whose
// Origin is one of the bridge's local origins, from a view of ours
// (`window` not empty), is read: on `readers`, then handed to the bridge
// through `post_main`, which runs work on the main thread. The answer is the
// bridge's {"ok"}/{"err"} text, readable by that origin alone.
void serve_ipc_request(WebKitURISchemeRequest* request, IpcBridge& bridge, HeldReplies& held,
                       asio::thread_pool& readers, std::function<void(std::function<void()>)> post_main,
                       std::string window, std::function<void(std::uint64_t, Json)> channel_send);

}  // namespace halvi::gtk
