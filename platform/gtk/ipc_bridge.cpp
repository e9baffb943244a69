/*
 * Takes raw page messages and turns each into one command call or one refusal. handle() parses the
 * text, checks the key and the sender's origin, and only then routes: names starting with
 * "plugin:" go through the capability check to the event commands or a plugin, other names to the
 * registry. Answers travel back through one callback that encode() turns into JSON text. Refusals
 * share a counter under a mutex, which keeps a flood of them from filling the log.
 */
#include "platform/gtk/ipc_bridge.hpp"

#include <openssl/crypto.h>

#include "platform/log.hpp"

namespace halvi::gtk {

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return scheme + ":";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + authority;
}

// The limit is in bytes and does not count the appended note. With limit 4, "abcé" has 5 bytes and
// the cut falls inside "é", so end steps back to 3 and the result is "abc… (5 bytes)".
std::string cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

// Lets `burst` entries through per interval and counts the rest. With a burst of 2, five quick
// calls log two and count three; the first call after the interval is admitted and hands back 3.
// The caller must hold the lock that guards this state.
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

// The app, registry and capability table are kept as references and must outlive the bridge.
IpcBridge::IpcBridge(App& app, const ipc::CommandRegistry& registry, const config::CapabilityTable& caps,
                     std::string invoke_key, std::vector<std::string> local_origins)
    : app_(app),
      registry_(registry),
      caps_(caps),
      key_(std::move(invoke_key)),
      local_origins_(std::move(local_origins)) {}

void IpcBridge::add_plugin(std::shared_ptr<ShellPlugin> plugin) { plugins_.push_back(std::move(plugin)); }

bool IpcBridge::is_local(std::string_view url) const {
  std::string o = origin_of(url);
  // The comparison is exact, so configured origins must already be written as origin_of() returns
  // them: lowercase, with no trailing slash.
  for (auto& l : local_origins_)
    if (o == l) return true;
  return false;
}

std::string IpcBridge::encode(const Result<Json>& r) {
  Json out = Json::object();
  if (r)
    out["ok"] = *r;
  else
    out["err"] = r.error();
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw, and the
  // caller would get no answer.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void IpcBridge::handle(const std::string& window, const std::string& sender, std::string_view message,
                       std::function<void(std::string)> reply, std::function<void(std::uint64_t, Json)> channel_send) {
  // Holds its own copy of `reply`, so a command may answer after handle() has returned.
  auto answer = [reply](Result<Json> r) { reply(encode(r)); };
  auto parsed = parse_json(message);
  // The object test must come first, since indexing an array by name throws. On an object, a
  // missing "cmd" becomes null and fails the string test.
  if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string()) {
    answer(fail("IPC call refused: malformed message"));
    return;
  }
  Json& msg = *parsed;
  std::string cmd = msg["cmd"].get<std::string>();
  const Json& key = msg["key"];
  // The sizes must match before the comparison, which reads key_.size() bytes from both sides and
  // takes the same time wherever they differ.
  bool key_ok = key.is_string() && key.get_ref<const std::string&>().size() == key_.size() &&
                CRYPTO_memcmp(key.get_ref<const std::string&>().data(), key_.data(), key_.size()) == 0;
  bool local = is_local(sender);
  // Host commands are only for the app's own pages; a wrong key means the
  // call did not come from our runtime in the main frame.
  if (!key_ok || !local) {
    // A refused caller may be hostile: what it sends reaches the log short
    // and seldom.
    std::string shown = cut_for_log(cmd);
    std::size_t left_out = 0;
    bool admitted;
    {
      // The lock covers only the counting; the log is written after it is released.
      std::lock_guard lock(refusal_mutex_);
      admitted = refusals_.admit(std::chrono::steady_clock::now(), left_out);
    }
    if (left_out > 0)
      log::warn("halvi_lib::ipc", "Refused IPC calls not logged", {{"count", std::to_string(left_out)}});
    if (admitted)
      log::warn("halvi_lib::ipc", "Refused IPC call",
                {{"command", shown}, {"origin", cut_for_log(origin_of(sender))}, {"key", key_ok ? "valid" : "wrong"}});
    answer(fail("IPC call refused for " + shown + ": the calling page is not the application's own"));
    return;
  }
  // Arguments that are missing or not an object become {}, so later lookups by name can rely on an
  // object.
  Json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : Json::object();
  if (cmd.rfind("plugin:", 0) == 0) {
    handle_plugin(window, local, cmd, std::move(args), answer);
    return;
  }
  ipc::Invoke call{cmd, std::move(args), window, answer, std::move(channel_send)};
  // The call carries a copy of `answer`, which leaves this one usable when no command matches.
  if (!registry_.dispatch(app_, std::move(call))) answer(fail("Command " + cmd + " not found"));
}

void IpcBridge::handle_plugin(const std::string& window, bool local, const std::string& cmd, Json args,
                              std::function<void(Result<Json>)> reply) {
  auto bar = cmd.find('|');
  if (bar == std::string::npos) {
    reply(fail("Command " + cmd + " not found"));
    return;
  }
  // 7 is the length of "plugin:". For "plugin:event|emit" the bar is at 12, giving the plugin
  // "event" and the command "emit".
  std::string plugin = cmd.substr(7, bar - 7);
  std::string command = cmd.substr(bar + 1);
  // The check precedes every use of the name, the built-in event commands included.
  auto grant = caps_.check(plugin, command, window, local);
  if (!grant) {
    reply(fail(grant.error()));
    return;
  }
  if (plugin == "event") {
    // Events are part of the bridge itself.
    auto str = [&](const char* k) { return args[k].is_string() ? args[k].get<std::string>() : std::string(); };
    if (command == "emit") {
      app_.emit(str("event"), args.value("payload", Json(nullptr)));
    } else if (command == "emit_to") {
      app_.emit_to_host(str("event"), args.value("payload", Json(nullptr)));
      if (app_.page_emitter) app_.page_emitter(str("event"), args.value("payload", Json(nullptr)), str("target"));
    }
    // Other event commands that pass the check also get null; the page's script keeps its
    // listeners itself.
    reply(Json(nullptr));
    return;
  }
  // A plugin that returns false has declined the call, and the search goes on; it must not have
  // used `reply`, because the line after the loop answers then.
  PluginCall call{plugin, command, std::move(args), window, (*grant)->scope, caps_.plugin_scope(plugin), reply};
  for (auto& p : plugins_)
    if (p->name() == plugin && p->handle(app_, call)) return;
  reply(fail("Command " + cmd + " is not available in this program"));
}

}  // namespace halvi::gtk
