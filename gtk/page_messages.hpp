#pragma once
// The page's calls over the script-message channel, and what the host sends
// the pages: channel values for the page that opened them, events to every
// window or one.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "gtk/ipc_bridge.hpp"
#include "gtk/ipc_scheme.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/windows.hpp"
#include "platform/json.hpp"

namespace halvi::gtk {

class PageMessages {
 public:
  PageMessages(IpcBridge& bridge, const Windows& windows) : bridge_(bridge), windows_(windows) {}

  void on_message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  // A channel's next value for the page load that opened it (any thread).
  void send_channel(const std::string& label, std::uint64_t load, std::uint64_t id, Json value);
  // An event for every window, or only for `target` (any thread).
  void emit_to_pages(const std::string& event, const Json& payload, const std::string& target);
  // A new page in `w`: what the old one was owed is dropped.
  void page_committed(const GtkAppWindow& w);

  // Replies too long to hand over on the message channel, for the IPC scheme.
  HeldReplies& held_replies() { return held_replies_; }

 private:
  IpcBridge& bridge_;
  const Windows& windows_;
  HeldReplies held_replies_;
  MainPoster poster_;
  std::mutex channel_mutex_;
  // Next index per (window, page load, channel).
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::uint64_t> channel_index_;
};

}  // namespace halvi::gtk
