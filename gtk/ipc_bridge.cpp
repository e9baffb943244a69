#include "gtk/ipc_bridge.hpp"

#include <openssl/crypto.h>

#include <thread>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/ipc_wire.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {
constexpr const char* MALFORMED = "IPC call refused: malformed message";
}  // namespace

std::string cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

bool IpcBridge::RefusalLog::admit(std::chrono::steady_clock::time_point now, std::size_t& suppressed_before) {
  suppressed_before = 0;
  if (logged == 0 || now - window_start >= interval) {
    suppressed_before = suppressed;
    window_start = now;
    logged = 0;
    suppressed = 0;
  }
  if (logged < burst) {
    ++logged;
    return true;
  }
  ++suppressed;
  return false;
}

IpcBridge::IpcBridge(App& app, const ipc::CommandRegistry& registry, const config::CapabilityTable& caps,
                     std::string invoke_key, std::vector<std::string> local_origins)
    : app_(app),
      registry_(registry),
      caps_(caps),
      key_(std::move(invoke_key)),
      local_origins_(std::move(local_origins)),
      plugin_parses_(asio::make_strand(app.runtime().executor())) {}

void IpcBridge::add_plugin(std::shared_ptr<ShellPlugin> plugin) { plugins_.push_back(std::move(plugin)); }

bool IpcBridge::is_local(std::string_view url) const {
  std::string o = origin_of(url);
  for (auto& l : local_origins_)
    if (o == l) return true;
  return false;
}

std::string IpcBridge::encode(const Result<Json>& r) { return ipc::encode_reply(r); }

std::string IpcBridge::refuse(std::string_view cmd, std::string_view sender, Key key) {
  // A refused caller may be hostile: what it sends reaches the log short
  // and seldom.
  std::string shown = cut_for_log(cmd);
  std::size_t left_out = 0;
  bool admitted;
  {
    std::lock_guard lock(refusal_mutex_);
    admitted = refusals_.admit(std::chrono::steady_clock::now(), left_out);
  }
  if (left_out > 0) log::warn("halvi_lib::ipc", "Refused IPC calls not logged", {{"count", std::to_string(left_out)}});
  if (admitted)
    log::warn("halvi_lib::ipc", "Refused IPC call",
              {{"command", shown},
               {"origin", cut_for_log(origin_of(sender))},
               {"key", key == Key::Valid ? "valid" : "wrong"}});
  if (shown.empty()) return "IPC call refused: the calling page is not the application's own";
  return "IPC call refused for " + shown + ": the calling page is not the application's own";
}

// The page's runtime sends a small envelope {"cmd", "key"}, a newline, then
// the argument object. Only the envelope is read here, on the main thread; an
// async command's arguments are parsed on the run time, so a large payload
// never holds the window.
void IpcBridge::handle(const std::string& window, const std::string& sender, std::string message,
                       std::function<void(std::string)> reply, std::function<void(std::uint64_t, Json)> channel_send) {
  // Answers on the main thread; an answer made elsewhere is serialised there first.
  auto main = std::this_thread::get_id();
  Runtime& rt = app_.runtime();
  auto answer = [reply, main, &rt](Result<Json> r) {
    std::string text = ipc::encode_reply(r);
    if (std::this_thread::get_id() == main)
      reply(std::move(text));
    else
      rt.post_main([reply, text = std::move(text)]() mutable { reply(std::move(text)); });
  };
  // Shared with the argument reader, which may run on the run time.
  if (message.capacity() < message.size() + ipc::wire_padding()) message = ipc::padded_message(message);
  auto text = std::make_shared<const std::string>(std::move(message));
  auto envelope = ipc::read_envelope(*text);
  if (!envelope) {
    answer(fail(MALFORMED));
    return;
  }
  const std::string& cmd = envelope->cmd;
  bool key_ok = key_matches(*envelope);
  bool local = is_local(sender);
  // Host commands are only for the app's own pages; a wrong key means the
  // call did not come from our runtime in the main frame.
  if (!key_ok || !local) {
    answer(fail(refuse(cmd, sender, key_ok ? Key::Valid : Key::Wrong)));
    return;
  }
  if (envelope->has_text && !envelope->text) {
    answer(fail(MALFORMED));
    return;
  }
  CallArgs args{envelope->args, envelope->has_text, envelope->text_key, envelope->text.value_or("")};
  if (envelope->seq == 0) {
    run(window, cmd, text, std::move(args), std::move(answer), std::move(channel_send));
    return;
  }
  // In the order the page made its calls, whichever way each came.
  bool placed = order_.admit(
      window, envelope->page, envelope->seq,
      [this, window, cmd, text, args = std::move(args), answer, channel_send = std::move(channel_send)]() mutable {
        run(window, cmd, text, std::move(args), std::move(answer), std::move(channel_send));
      });
  if (!placed) answer(fail("IPC call refused for " + cut_for_log(cmd) + ": its place in the page's order was taken"));
}

bool IpcBridge::key_matches(const ipc::Envelope& envelope) const {
  return envelope.has_key && envelope.key.size() == key_.size() &&
         CRYPTO_memcmp(envelope.key.data(), key_.data(), key_.size()) == 0;
}

void IpcBridge::run(const std::string& window, const std::string& cmd, std::shared_ptr<const std::string> text,
                    CallArgs args, std::function<void(Result<Json>)> answer,
                    std::function<void(std::uint64_t, Json)> channel_send) {
  Runtime& rt = app_.runtime();
  bool local = true;  // handle let only local pages through
  std::size_t size = args.object.size() + args.text.size();
  auto read_args = [text, args = std::move(args), cmd, observe = parse_observer_]() -> Result<Json> {
    if (observe) observe();
    auto parsed = ipc::parse_args(args.object, ipc::ARGS_MAX_DEPTH);
    if (!parsed) return fail(MALFORMED);
    if (!args.has_text) return parsed;
    // Taken as the page's JSON text, so it must be JSON: the command keeps it as a string.
    if (auto checked = ipc::check_json_text(args.text); !checked)
      return fail("invalid args `" + cut_for_log(args.text_key) + "` for command `" + cut_for_log(cmd) +
                  "`: not JSON text: " + checked.error());
    (*parsed)[args.text_key] = std::string(args.text);
    return parsed;
  };
  if (ipc::is_plugin_command(cmd)) {
    auto plugin_call = route_plugin(window, local, cmd, answer);
    if (!plugin_call) {
      answer(fail(plugin_call.error()));
      return;
    }
    parse_plugin_args(size, std::move(read_args), std::move(*plugin_call), answer);
    return;
  }
  // The name is looked up first: an unknown command's arguments are never read.
  const ipc::CommandInfo* info = nullptr;
  for (auto& c : registry_.commands())
    if (c.name == cmd) info = &c;
  if (!info || !registry_.contains(cmd)) {
    answer(fail("Command " + cmd + " not found"));
    return;
  }
  bool async = info->async;
  auto dispatch = [this, cmd, window, answer, channel_send = std::move(channel_send)](Result<Json> parsed) mutable {
    if (!parsed) {
      answer(fail(parsed.error()));
      return;
    }
    ipc::Invoke call{cmd, std::move(*parsed), window, answer, std::move(channel_send)};
    call.reply_anywhere = true;
    if (!registry_.dispatch(app_, std::move(call))) answer(fail("Command " + cmd + " not found"));
  };
  if (!async) {
    dispatch(read_args());
    return;
  }
  // The dispatcher starts an async command from any thread; its arguments
  // are parsed and decoded on the run time.
  asio::post(rt.executor(),
             [dispatch = std::move(dispatch), read_args = std::move(read_args)]() mutable { dispatch(read_args()); });
}

// Plugin handlers run on the main thread in the order the page called them
// (a store's sets must land in order), but a large argument object is parsed
// off it. Small calls are parsed at once unless an earlier one is still being
// parsed, which would overtake it.
void IpcBridge::parse_plugin_args(std::size_t size, std::function<Result<Json>()> read_args,
                                  std::function<void(Json)> run, std::function<void(Result<Json>)> answer) {
  constexpr std::size_t PARSE_ON_MAIN_MAX = 64 * 1024;
  if (size <= PARSE_ON_MAIN_MAX && plugin_parses_pending_ == 0) {
    auto parsed = read_args();
    if (!parsed)
      answer(fail(parsed.error()));
    else
      run(std::move(*parsed));
    return;
  }
  ++plugin_parses_pending_;
  Runtime& rt = app_.runtime();
  asio::post(plugin_parses_,
             [this, &rt, read_args = std::move(read_args), run = std::move(run), answer = std::move(answer)]() mutable {
               auto parsed = std::make_shared<Result<Json>>(read_args());
               // Posted in parse order, so the handlers run in call order.
               rt.post_main([this, parsed, run = std::move(run), answer = std::move(answer)]() mutable {
                 --plugin_parses_pending_;
                 if (!*parsed)
                   answer(fail(parsed->error()));
                 else
                   run(std::move(**parsed));
               });
             });
}

Result<std::function<void(Json)>> IpcBridge::route_plugin(const std::string& window, bool local, const std::string& cmd,
                                                          std::function<void(Result<Json>)> reply) {
  auto name = ipc::split_plugin_command(cmd);
  if (!name) return fail("Command " + cmd + " not found");
  const std::string& plugin = name->plugin;
  const std::string& command = name->command;
  auto grant = caps_.check(plugin, command, window, local);
  if (!grant) return fail(grant.error());
  ShellPlugin* target = nullptr;
  for (auto& p : plugins_)
    if (p->name() == plugin) {
      target = p.get();
      break;
    }
  // The bridge's own events need no plugin instance.
  bool answered_without_plugin = plugin == ipc::EVENT_PLUGIN;
  if ((!target && !answered_without_plugin) || !registry_.contains(cmd))
    return fail("Command " + cmd + " is not available in this program");
  auto scope = (*grant)->scope;
  return std::function<void(Json)>([this, cmd, window, reply, target, scope, plugin](Json args) {
    ipc::Invoke call{cmd, std::move(args), window, reply, {}, target, scope, caps_.plugin_scope(plugin)};
    call.reply_anywhere = true;
    registry_.dispatch(app_, std::move(call));
  });
}

}  // namespace halvi::gtk
