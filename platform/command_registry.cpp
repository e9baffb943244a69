#include "platform/command_registry.hpp"

#include <algorithm>

namespace halvi::ipc {

std::string snake_to_camel(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

bool CommandRegistry::dispatch(App& app, Invoke&& call) const {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  it->second(app, std::move(call));
  return true;
}

void CommandRegistry::order_by(const std::vector<std::string>& names) {
  auto rank = [&](const CommandInfo& c) {
    auto it = std::find(names.begin(), names.end(), c.name);
    return it == names.end() ? names.size() : static_cast<size_t>(it - names.begin());
  };
  std::stable_sort(commands_.begin(), commands_.end(),
                   [&](const CommandInfo& a, const CommandInfo& b) { return rank(a) < rank(b); });
}

std::string CommandRegistry::bindings_ts() const {
  std::string out;
  out += "// Generated from the host's command registry at build time. Do not edit.\n";
  out += "import { invoke, makeEvent, type Channel } from \"./ipc\";\n\n";
  for (auto& [name, decl] : types_) out += fmt::format("export type {} = {};\n", name, decl);
  if (!types_.empty()) out += "\n";
  out += "export const desktopCommands = {\n";
  for (auto& c : commands_) {
    std::string params, object;
    for (auto& a : c.args) {
      params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", a.name, a.ts);
      object += fmt::format("{}{}", object.empty() ? "" : ", ", a.name);
    }
    out += fmt::format("  {}: ({}): Promise<{}> => invoke<{}>(\"{}\", {{{}}}),\n", snake_to_camel(c.name), params,
                       c.result_ts, c.result_ts, c.name, object.empty() ? "" : " " + object + " ");
  }
  out += "};\n\n";
  out += "export const desktopEvents = {\n";
  for (auto& e : events_) {
    std::string key;
    bool upper = false;
    for (char ch : e.name) {
      if (ch == '-') {
        upper = true;
        continue;
      }
      key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    }
    out += fmt::format("  {}: makeEvent<{}>(\"{}\"),\n", key, e.payload_ts, e.name);
  }
  out += "};\n";
  return out;
}

}  // namespace halvi::ipc
