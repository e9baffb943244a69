#include "gtk/page_messages.hpp"

#include <string_view>
#include <utility>

#include "gtk/bridge_script.hpp"
#include "gtk/gobject_ptr.hpp"

namespace halvi::gtk {

namespace {

std::string js_literal(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void PageMessages::on_message(GtkAppWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Copies of the answer end on the run time after async commands.
  auto reply_ref = main_released(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref);
  auto js_context = main_released_ref(jsc_value_get_context(value));
  auto answer = [this, label = w.label(), reply_ref, js_context](std::string text) {
    // WebKit hands a long reply over on this thread: the page fetches it instead.
    text = held_replies_.reply_for(label, std::move(text));
    g_autoptr(JSCValue) v = jsc_value_new_string(js_context.get(), text.c_str());
    webkit_script_message_reply_return_value(reply_ref.get(), v);
  };
  if (!jsc_value_is_string(value)) {
    answer(IpcBridge::encode(fail("IPC call refused: malformed message")));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string_view message = text ? text : "";
  // The relay stamps each call with its document's origin; that document,
  // not the address the view shows, is who is asking.
  std::string_view origin, call;
  if (!split_relayed(message, origin, call)) {
    g_free(text);
    answer(IpcBridge::encode(fail("IPC call refused: malformed message")));
    return;
  }
  std::string label = w.label();
  std::uint64_t load = w.page_load();
  // The bridge keeps its own copy of the call: the text is freed here.
  bridge_.handle(label, std::string(origin), std::string(call), answer,
                 [this, label, load](std::uint64_t id, Json v) { send_channel(label, load, id, std::move(v)); });
  g_free(text);
}

void PageMessages::send_channel(const std::string& label, std::uint64_t load, std::uint64_t id, Json value) {
  std::uint64_t index;
  {
    std::lock_guard lock(channel_mutex_);
    index = channel_index_[{label, load, id}]++;
  }
  std::string script = "window.__HALVI_IPC__&&window.__HALVI_IPC__.__deliver(" + std::to_string(id) + "," +
                       std::to_string(index) + "," + js_literal(value) + ")";
  poster_.post([this, label, load, script = std::move(script)] {
    // Values for a page that has gone are dropped, not handed to its successor.
    if (auto w = windows_.find(label); w && w->webview() && w->page_load() == load)
      webkit_web_view_evaluate_javascript(w->webview(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

void PageMessages::emit_to_pages(const std::string& event, const Json& payload, const std::string& target) {
  std::string script = "window.__HALVI_IPC__&&window.__HALVI_IPC__.__event(" + js_literal(event) + "," +
                       js_literal(payload) + "," + (target.empty() ? std::string("null") : js_literal(target)) + ")";
  poster_.post([this, target, script = std::move(script)] {
    for (auto& [label, w] : windows_.all())
      if ((target.empty() || label == target) && w->webview())
        webkit_web_view_evaluate_javascript(w->webview(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
  });
}

void PageMessages::page_committed(const GtkAppWindow& w) {
  const std::string label = w.label();
  held_replies_.drop_window(label);
  // Channels belong to the page that opened them; a new page starts its own
  // ids and indexes from the beginning.
  std::lock_guard lock(channel_mutex_);
  std::erase_if(channel_index_, [&](const auto& entry) { return std::get<0>(entry.first) == label; });
}

}  // namespace halvi::gtk
