/*
 * Reads typed values out of a plugin call's JSON arguments, turning a missing key and a wrong type
 * into the same error, or into an empty optional where the argument may be left out.
 */
#include "platform/plugins/call_args.hpp"

namespace halvi::plugins {

std::string command_name(const PluginCall& call) { return "plugin:" + call.plugin + "|" + call.command; }

namespace {
std::string bad(const PluginCall& call, const char* key, const char* expected) {
  return "invalid args `" + std::string(key) + "` for command `" + command_name(call) + "`: expected " + expected;
}
}  // namespace

Result<std::string> string_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return fail(bad(call, key, "a string"));
  return it->get<std::string>();
}

std::optional<std::string> optional_string_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::uint64_t> rid_arg(const PluginCall& call) {
  auto it = call.args.find("rid");
  // A parsed 5 passes; -1, 5.0 and "5" are refused, so no sign or fraction is lost in the
  // conversion.
  if (it == call.args.end() || !it->is_number_unsigned()) return fail(bad(call, "rid", "a resource id"));
  return it->get<std::uint64_t>();
}

Result<const Json*> object_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_object()) return fail(bad(call, key, "an object"));
  // The pointer leads into call.args, so it must not be used after the call is gone or its
  // arguments change.
  return &*it;
}

std::string target_label(const PluginCall& call) {
  // A label that is not a string counts as absent too.
  auto label = optional_string_arg(call, "label");
  return label ? *label : call.window;
}

}  // namespace halvi::plugins
