#include "platform/command_registry.hpp"

#include <algorithm>
#include <optional>

namespace halvi::ipc {

namespace {
// "a_b" / "a-b" -> "aB".
std::string camel(std::string_view text, char separator) {
  std::string out;
  bool upper = false;
  for (char c : text) {
    if (c == separator) {
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// A wire key that is a reserved word in JavaScript cannot name a parameter.
bool reserved_word(std::string_view name) {
  static constexpr std::string_view WORDS[] = {"with", "delete", "default", "new", "function", "class", "in", "var"};
  return std::find(std::begin(WORDS), std::end(WORDS), name) != std::end(WORDS);
}

// One binding: `key: (params): Promise<R> => invoke<R>("name", { args })`.
// Trailing optional arguments of plugin commands may be left out, as the
// page's wrappers do.
enum class TrailingOptional { Required, MayBeLeftOut };

std::string binding(const CommandInfo& c, const std::string& key, TrailingOptional trailing) {
  const bool trailing_optional = trailing == TrailingOptional::MayBeLeftOut;
  size_t required = 0;
  for (size_t i = 0; i < c.args.size(); ++i)
    if (!c.args[i].optional) required = i + 1;
  std::string params, object;
  for (size_t i = 0; i < c.args.size(); ++i) {
    auto& a = c.args[i];
    bool omit = trailing_optional && i >= required;
    std::string param = reserved_word(a.name) ? a.name + "_" : a.name;
    params += fmt::format("{}{}{}: {}", params.empty() ? "" : ", ", param, omit ? "?" : "", a.ts);
    object += fmt::format("{}{}", object.empty() ? "" : ", ", param == a.name ? a.name : a.name + ": " + param);
  }
  return fmt::format("{}: ({}): Promise<{}> => invoke<{}>(\"{}\", {{{}}})", key, params, c.result_ts, c.result_ts,
                     c.name, object.empty() ? "" : " " + object + " ");
}
}  // namespace

std::string snake_to_camel(std::string_view snake) { return camel(snake, '_'); }

bool CommandRegistry::dispatch(App& app, Invoke&& call) const {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  it->second(app, std::move(call));
  return true;
}

std::string CommandRegistry::bindings_ts() const {
  std::string out;
  out += "// Generated from the host's command registry at build time. Do not edit.\n";
  out += "import { invoke, makeEvent, type Channel } from \"./ipc\";\n\n";
  for (auto& [name, decl] : types_) out += fmt::format("export type {} = {};\n", name, decl);
  if (!types_.empty()) out += "\n";
  for (auto& [name, value] : constants_) out += fmt::format("export const {} = {};\n", name, Json(value).dump());
  if (!constants_.empty()) out += "\n";
  out += "export const desktopCommands = {\n";
  for (auto& c : commands_)
    if (!split_plugin_command(c.name))
      out += "  " + binding(c, snake_to_camel(c.name), TrailingOptional::Required) + ",\n";
  out += "};\n\n";
  // Plugin commands by plugin, in registration order.
  std::vector<std::pair<std::string, std::string>> groups;
  for (auto& c : commands_) {
    auto parts = split_plugin_command(c.name);
    if (!parts) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == parts->plugin; });
    if (group == groups.end()) group = groups.insert(groups.end(), {parts->plugin, ""});
    group->second += "    " + binding(c, snake_to_camel(parts->command), TrailingOptional::MayBeLeftOut) + ",\n";
  }
  out += "export const pluginCommands = {\n";
  for (auto& [plugin, lines] : groups) out += "  " + camel(plugin, '-') + ": {\n" + lines + "  },\n";
  out += "};\n\n";
  out += "export const desktopEvents = {\n";
  for (auto& e : events_)
    out += fmt::format("  {}: makeEvent<{}>(\"{}\"),\n", camel(e.name, '-'), e.payload_ts, e.name);
  out += "};\n";
  return out;
}

}  // namespace halvi::ipc
