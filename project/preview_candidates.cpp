#include "project/preview_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "project/text.hpp"

namespace halvi::project {

namespace {
constexpr std::string_view PORT_MARKERS[] = {"--port=", "--port ", "-p ", "port="};
}  // namespace

std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_port_from_text(std::string_view text) {
  auto lowered = unicode_lower(text);
  for (auto marker : PORT_MARKERS) {
    auto at = lowered.find(marker);
    if (at == std::string::npos) continue;
    std::size_t start = at + marker.size(), end = start;
    while (end < lowered.size() && lowered[end] >= '0' && lowered[end] <= '9') ++end;
    if (auto port = port_number(std::string_view(lowered).substr(start, end - start))) return port;
  }
  return std::nullopt;
}

std::vector<std::string> urls_for_port(std::uint16_t port) {
  return {fmt::format("http://{}:{}", "127.0.0.1", port), fmt::format("http://{}:{}", "localhost", port)};
}

std::vector<std::string> fallback_preview_candidates() {
  std::vector<std::string> out;
  for (auto port : FALLBACK_PREVIEW_PORTS) append_unique(out, urls_for_port(port));
  return out;
}

void append_unique(std::vector<std::string>& target, const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (std::find(target.begin(), target.end(), item) == target.end()) target.push_back(item);
}

namespace {

// The words of a command line or script body, lowercased, split at blanks
// and shell punctuation; a path keeps its last part and a package its name
// without the version ("./node_modules/.bin/vite", "vite@5" are "vite").
std::vector<std::string> program_words(std::string_view text) {
  std::string lowered = unicode_lower(text);
  std::vector<std::string> out;
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '|' || c == ';' || c == '(' ||
           c == ')' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && separator(lowered[i])) ++i;
    std::size_t start = i;
    while (i < lowered.size() && !separator(lowered[i])) ++i;
    if (i == start) continue;
    std::string word = lowered.substr(start, i - start);
    if (auto slash = word.rfind('/'); slash != std::string::npos && slash + 1 < word.size())
      word = word.substr(slash + 1);
    if (auto at = word.find('@', 1); at != std::string::npos) word.resize(at);
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace

FrameworkCandidates framework_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
                                                 const std::optional<PackageScript>& script) {
  // Whole words and whole package names only: "vitest" is no vite and
  // "next-themes" no next.
  std::vector<std::string> words = program_words(command);
  if (script) {
    words.push_back(unicode_lower(script->first));
    for (auto& w : program_words(script->second)) words.push_back(std::move(w));
  }
  std::vector<std::string> packages;
  if (manifest && manifest->is_object()) {
    for (const char* member : {"dependencies", "devDependencies"}) {
      auto it = manifest->find(member);
      if (it == manifest->end() || !it->is_object()) continue;
      for (auto& [name, _] : it->items()) packages.push_back(unicode_lower(name));
    }
  }
  auto said = [&](std::string_view first, std::string_view second) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == first && (second.empty() || words[i + 1] == second)) return true;
    return !words.empty() && second.empty() && words.back() == first;
  };

  // A rule holds when the command or script says one of its phrases (a
  // program and, when given, the subcommand after it), or, for rules with
  // `by_package`, when the manifest depends on a package of that name.
  struct Phrase {
    std::string_view program, subcommand;
  };
  // Rules without a name are the long-standing guesses from well-known
  // program and package names; the named ones say which default was used.
  struct Rule {
    std::string_view name;
    std::vector<Phrase> phrases;
    std::uint16_t port;
    bool by_package;
  };
  static const Rule rules[] = {
      {"", {{"vite", "preview"}, {"preview", "vite"}}, 4173, false},
      {"umi", {{"max", "dev"}, {"umi", "dev"}}, 8000, false},
      {"vue-cli", {{"vue-cli-service", "serve"}}, 8080, false},
      {"webpack-dev-server", {{"webpack-dev-server", ""}, {"webpack", "serve"}}, 8080, false},
      {"svelte-kit", {{"svelte-kit", "dev"}}, 3000, false},
      {"", {{"vite", ""}}, 5173, true},
      {"", {{"next", ""}, {"react-scripts", ""}, {"nuxt", ""}}, 3000, true},
      {"", {{"astro", ""}}, 4321, true},
      {"", {{"uvicorn", ""}, {"fastapi", ""}, {"flask", ""}, {"django", ""}, {"runserver", ""}}, 8000, true},
  };
  FrameworkCandidates out;
  bool first = true;
  auto apply = [&](const Rule& rule) {
    if (first && !rule.name.empty()) out.first_rule = std::string(rule.name);
    first = false;
    append_unique(out.candidates, urls_for_port(rule.port));
  };
  // What the script runs first, then what the project depends on.
  for (const auto& rule : rules)
    if (std::any_of(rule.phrases.begin(), rule.phrases.end(),
                    [&](const Phrase& p) { return said(p.program, p.subcommand); }))
      apply(rule);
  for (const auto& rule : rules)
    if (rule.by_package && std::any_of(rule.phrases.begin(), rule.phrases.end(), [&](const Phrase& p) {
          return p.subcommand.empty() && std::find(packages.begin(), packages.end(), p.program) != packages.end();
        }))
      apply(rule);
  return out;
}

}  // namespace halvi::project
