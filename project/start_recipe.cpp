#include "project/start_recipe.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "project/handoff_env.hpp"
#include "project/path_compare.hpp"
#include "project/preview_candidates.hpp"
#include "project/readme_hints.hpp"
#include "project/text.hpp"
#include "project/url.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

constexpr const char* FIXED_ROOTS[] = {"", "frontend", "project", "project/frontend", "web", "client", "app"};
constexpr std::string_view SKIPPED_DIRECTORIES[] = {".git",   "dist",   ".next",       "build",
                                                    ".turbo", "target", "node_modules"};
constexpr const char* BUNDLER_CONFIGS[] = {"vite.config.ts",  "vite.config.js",  "vite.config.mts",
                                           "vite.config.mjs", "vite.config.cts", "vite.config.cjs"};
constexpr std::size_t CONFIG_WINDOW = 240;
constexpr unsigned MAX_WALK_DEPTH = 3;

struct PackageManager {
  std::string_view start_prefix;
  std::string_view install;
};

PackageManager package_manager_at(const fs::path& root) {
  if (entry_exists(root / "bun.lock") || entry_exists(root / "bun.lockb")) return {"bun run ", "bun install"};
  if (entry_exists(root / "pnpm-lock.yaml")) return {"pnpm run ", "pnpm install"};
  if (entry_exists(root / "yarn.lock")) return {"yarn ", "yarn install"};
  return {"npm run ", "npm install"};
}

constexpr const char* PORT_ENV_FILES[] = {".env", ".env.local", ".env.development", ".env.development.local"};

// A candidate package root counts only with its manifest inside the project.
bool qualifies(const fs::path& project, const fs::path& dir) {
  auto text = read_project_file(project, dir / "package.json");
  return text && package_json_has_start_script(*text);
}

fs::path package_root(const fs::path& project, const std::optional<ReadmeRuntimeHints>& hints) {
  if (hints && hints->working_directory && qualifies(project, *hints->working_directory))
    return *hints->working_directory;
  for (const char* sub : FIXED_ROOTS) {
    fs::path dir = *sub ? project / sub : project;
    if (qualifies(project, dir)) return dir;
  }
  std::vector<fs::path> found;
  collect_startable_package_roots(project, project, 0, found);
  if (!found.empty()) return found.front();
  return project;
}

std::optional<std::uint16_t> digits_in(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }

// Calls `fn` with every identifier of the text, in order.
template <class Fn>
void for_each_identifier(std::string_view text, Fn&& fn) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_digit(text[i])) {
      while (i < text.size() && is_identifier_char(text[i])) ++i;
    } else if (is_identifier_start(text[i])) {
      std::size_t start = i;
      while (i < text.size() && is_identifier_char(text[i])) ++i;
      fn(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
}

// The script a command runs (`npm run x`, `pnpm x`, `yarn x`, `npm start`),
// when the manifest has it; leading VAR=value words are passed over.
std::optional<PackageScript> script_run_by(std::string_view command, const Json& scripts) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < command.size();) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  std::size_t k = 0;
  while (k < words.size() && words[k].find('=') != std::string::npos) ++k;
  if (k + 1 >= words.size()) return std::nullopt;
  const std::string& tool = words[k];
  std::string name;
  if ((tool == "npm" || tool == "pnpm" || tool == "bun" || tool == "yarn") && words[k + 1] == "run") {
    if (k + 2 < words.size()) name = words[k + 2];
  } else if (tool == "yarn" || tool == "pnpm" || tool == "bun" || (tool == "npm" && words[k + 1] == "start")) {
    name = words[k + 1];
  }
  auto s = name.empty() ? scripts.end() : scripts.find(name);
  if (s == scripts.end() || !s->is_string()) return std::nullopt;
  return PackageScript{name, s->get<std::string>()};
}

// *_PORT identifiers a bundler config names, lowercased, in order.
void collect_port_keys(std::string_view lowered_config, std::vector<std::string>& keys) {
  for_each_identifier(lowered_config, [&](std::string_view id) {
    if (id.size() > 5 && id.ends_with("_port") && std::find(keys.begin(), keys.end(), id) == keys.end())
      keys.emplace_back(id);
  });
}

}  // namespace

bool package_json_has_start_script(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto scripts = parsed->find("scripts");
  if (scripts == parsed->end() || !scripts->is_object()) return false;
  for (const char* name : START_SCRIPT_NAMES)
    if (scripts->contains(name)) return true;
  return false;
}

void collect_startable_package_roots(const fs::path& root, const fs::path& directory, unsigned depth,
                                     std::vector<fs::path>& found) {
  if (depth > MAX_WALK_DEPTH) return;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    auto name = it->path().filename().native();
    if (fs::is_regular_file(status) && name == "package.json") {
      auto text = read_utf8_file(it->path());
      if (text && package_json_has_start_script(*text) && !same_path(directory, root)) found.push_back(directory);
    } else if (fs::is_directory(status)) {
      if (!is_valid_utf8(name)) continue;
      bool skipped = false;
      for (auto s : SKIPPED_DIRECTORIES) skipped = skipped || name == s;
      if (!skipped) collect_startable_package_roots(root, it->path(), depth + 1, found);
    }
  }
}

std::string strip_script_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (text.substr(i, 2) == "//") {
      auto nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (text.substr(i, 2) == "/*") {
      auto close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
      out += ' ';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

EnvPorts parse_env_ports(std::string_view text) {
  EnvPorts out;
  for (std::string_view line : split_text_lines(text)) {
    auto trimmed = trim_unicode(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.starts_with("export ")) trimmed = trim_unicode(trimmed.substr(7));
    auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim_unicode(trimmed.substr(0, eq));
    auto value = trim_unicode(trimmed.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    else if (auto hash = value.find(" #"); hash != std::string_view::npos)
      value = trim_unicode(value.substr(0, hash));
    if (key.empty() || value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) continue;
    if (auto port = digits_in(value)) out.insert_or_assign(ascii_lower(key), *port);
  }
  return out;
}

std::optional<std::uint16_t> parse_port_property_from_config(std::string_view text, std::string_view section,
                                                             const EnvPorts& env) {
  std::string lowered = unicode_lower(strip_script_comments(text));
  std::string key = std::string(section) + ":";
  auto at = lowered.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = std::min(lowered.size(), at + CONFIG_WINDOW);
  // Never cut a character in two: the window ends before it instead.
  while (end > at && end < lowered.size() && (static_cast<unsigned char>(lowered[end]) & 0xC0) == 0x80) --end;
  std::string_view window = std::string_view(lowered).substr(at, end - at);
  auto port = window.find("port");
  if (port == std::string_view::npos) return std::nullopt;
  auto colon = window.find(':', port + 4);
  if (colon == std::string_view::npos) return std::nullopt;
  // The value runs to the end of the property.
  std::string_view value = window.substr(colon + 1);
  value = value.substr(0, value.find_first_of(",;}\n"));
  std::optional<std::uint16_t> found;
  for_each_identifier(value, [&](std::string_view id) {
    if (found) return;
    if (auto it = env.find(std::string(id)); it != env.end()) found = it->second;
  });
  if (found) return found;
  std::size_t d = 0;
  while (d < value.size() && !is_digit(value[d])) {
    // Digits inside an identifier (`port_2`) are no number.
    if (is_identifier_start(value[d]))
      while (d < value.size() && is_identifier_char(value[d])) ++d;
    else
      ++d;
  }
  std::size_t e = d;
  while (e < value.size() && is_digit(value[e])) ++e;
  return digits_in(value.substr(d, e - d));
}

std::vector<std::string> expected_candidates(const ProjectStartRecipe& recipe) {
  std::size_t n =
      recipe.preview_candidates.size() - std::min(recipe.guessed_candidates, recipe.preview_candidates.size());
  return {recipe.preview_candidates.begin(), recipe.preview_candidates.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool is_guessed_candidate(const ProjectStartRecipe& recipe, std::size_t index) {
  return index < recipe.preview_candidates.size() &&
         index + recipe.guessed_candidates >= recipe.preview_candidates.size();
}

std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const fs::path& project, const std::optional<std::string>& configured) {
  return resolve_project_start_recipe_from_directory(project, configured, extract_readme_runtime_hints(project));
}

std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const fs::path& project, const std::optional<std::string>& configured,
    const std::optional<ReadmeRuntimeHints>& hints) {
  fs::path root = package_root(project, hints);
  auto manifest_text = read_project_file(project, root / "package.json");
  PackageManager pm = package_manager_at(root);

  std::optional<Json> manifest;
  std::optional<PackageScript> script;
  const Json* scripts = nullptr;
  if (manifest_text) {
    if (auto parsed = parse_json(*manifest_text)) manifest = std::move(*parsed);
  }
  if (manifest && manifest->is_object()) {
    auto it = manifest->find("scripts");
    if (it != manifest->end() && it->is_object()) scripts = &*it;
  }
  if (scripts) {
    for (const char* name : START_SCRIPT_NAMES) {
      auto s = scripts->find(name);
      if (s != scripts->end() && s->is_string()) {
        script = PackageScript{name, s->get<std::string>()};
        break;
      }
    }
  }

  std::optional<std::string> explicit_text;
  std::string_view explicit_strategy;
  if (configured) {
    explicit_text = configured;
    explicit_strategy = STRATEGY_CONFIGURED;
  } else if (hints && hints->start_command) {
    explicit_text = hints->start_command;
    explicit_strategy = STRATEGY_README;
  }

  ResolvedProjectStartRecipe out;
  std::string_view trimmed = explicit_text ? trim_unicode(*explicit_text) : std::string_view();
  if (!trimmed.empty()) {
    out.recipe.command = std::string(trimmed);
    out.recipe.strategy = std::string(explicit_strategy);
  } else if (script) {
    out.recipe.command = std::string(pm.start_prefix) + script->first;
    out.recipe.strategy = std::string(STRATEGY_PACKAGE_JSON_PREFIX) + script->first;
  } else {
    return std::nullopt;
  }
  // The script whose body runs: the one the command names, else the start script.
  if (scripts)
    if (auto run = script_run_by(out.recipe.command, *scripts)) script = std::move(run);

  // Ports the project names, strongest source first.
  EnvPorts env;
  for (const char* name : PORT_ENV_FILES)
    if (auto text = read_project_file(project, root / name))
      for (auto& [key, port] : parse_env_ports(*text)) env.insert_or_assign(key, port);
  auto& candidates = out.recipe.preview_candidates;
  std::vector<std::string> port_keys = {"port", "vite_port"};
  for (const char* name : BUNDLER_CONFIGS) {
    auto text = read_project_file(project, root / name);
    if (!text) continue;
    collect_port_keys(unicode_lower(strip_script_comments(*text)), port_keys);
    for (const char* section : {"server", "preview"})
      if (auto port = parse_port_property_from_config(*text, section, env))
        append_unique(candidates, urls_for_port(*port));
    if (!candidates.empty()) break;
  }
  if (auto port = parse_port_from_text(out.recipe.command)) append_unique(candidates, urls_for_port(*port));
  if (script)
    if (auto port = parse_port_from_text(script->second)) append_unique(candidates, urls_for_port(*port));
  for (const auto& key : port_keys)
    if (auto it = env.find(key); it != env.end()) append_unique(candidates, urls_for_port(it->second));
  if (hints) {
    // Only loopback http(s) addresses are ever probed: a badge or docs link
    // in a README must not make the project look running.
    for (const auto& url : hints->preview_urls)
      if (is_loopback_preview_url(url)) append_unique(candidates, {url});
  }
  append_unique(candidates, framework_preview_candidates(out.recipe.command, manifest, script));
  if (candidates.empty()) {
    candidates = fallback_preview_candidates();
    out.recipe.guessed_candidates = candidates.size();
  }

  if (hints && hints->install_command) {
    out.install_command = hints->install_command;
  } else if (entry_exists(root / "package.json")) {
    out.install_command = std::string(pm.install);
  }
  out.working_directory = std::move(root);
  return out;
}

}  // namespace halvi::project
