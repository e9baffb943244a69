#pragma once
// Reading a plugin call's argument object (camelCase keys as the page sends
// them), with errors that name the argument and the command.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/plugin.hpp"

namespace halvi::plugins {

std::string command_name(const PluginCall& call);

Result<std::string> string_arg(const PluginCall& call, const char* key);
std::optional<std::string> optional_string_arg(const PluginCall& call, const char* key);
Result<std::uint64_t> rid_arg(const PluginCall& call);
Result<const Json*> object_arg(const PluginCall& call, const char* key);

// The window a call names by its "label", else the calling window.
std::string target_label(const PluginCall& call);

// Answers a call with the result of `fn` (on the main thread).
template <class F>
bool answer(PluginCall& call, F&& fn) {
  call.reply(fn());
  return true;
}

}  // namespace halvi::plugins

namespace halvi::plugins {

// Runs `fn` (answering Result<Json>) on the blocking pool and replies on the
// main thread; `worker` names the work when it cannot complete.
template <class F>
bool answer_blocking(App& app, PluginCall& call, std::string worker, F fn) {
  auto reply = call.reply;
  Runtime& rt = app.runtime();
  asio::post(rt.blocking_pool(), [&rt, reply, worker = std::move(worker), fn = std::move(fn)]() mutable {
    Result<Json> r = fail(worker);
    try {
      r = fn();
    } catch (const std::exception& e) {
      r = fail(worker + ": " + e.what());
    }
    rt.post_main([reply, r = std::move(r)] { reply(r); });
  });
  return true;
}

}  // namespace halvi::plugins
