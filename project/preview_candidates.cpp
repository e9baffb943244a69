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

std::vector<std::string> framework_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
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
  auto has = [&](std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end() ||
           std::find(packages.begin(), packages.end(), word) != packages.end();
  };
  bool preview = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    preview = preview || (words[i] == "vite" && words[i + 1] == "preview") ||
              (words[i] == "preview" && words[i + 1] == "vite");

  struct Rule {
    std::vector<std::string_view> words;
    std::uint16_t port;
  };
  static const Rule rules[] = {
      {{"vite"}, 5173},
      {{"next", "react-scripts", "nuxt"}, 3000},
      {{"astro"}, 4321},
      {{"uvicorn", "fastapi", "flask", "django", "runserver"}, 8000},
  };
  std::vector<std::string> out;
  if (preview) append_unique(out, urls_for_port(4173));
  for (const auto& rule : rules)
    if (std::any_of(rule.words.begin(), rule.words.end(), has)) append_unique(out, urls_for_port(rule.port));
  return out;
}

std::vector<std::string> infer_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
                                                  const std::optional<PackageScript>& script) {
  std::vector<std::string> out;
  if (auto port = parse_port_from_text(command)) append_unique(out, urls_for_port(*port));
  append_unique(out, framework_preview_candidates(command, manifest, script));
  if (out.empty()) append_unique(out, fallback_preview_candidates());
  return out;
}

}  // namespace halvi::project
