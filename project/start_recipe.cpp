#include "project/start_recipe.hpp"

#include "platform/json.hpp"
#include "project/path_compare.hpp"
#include "project/readme_hints.hpp"
#include "project/text.hpp"
#include "project/url.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

constexpr const char* FIXED_ROOTS[] = {"", "frontend", "project", "project/frontend", "web", "client", "app"};
constexpr std::string_view SKIPPED_DIRECTORIES[] = {".git", "dist", ".next", "build", ".turbo", "target",
                                                    "node_modules"};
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

bool qualifies(const fs::path& dir) {
  auto text = read_utf8_file(dir / "package.json");
  return text && package_json_has_start_script(*text);
}

fs::path package_root(const fs::path& project, const std::optional<ReadmeRuntimeHints>& hints) {
  if (hints && hints->working_directory && qualifies(*hints->working_directory)) return *hints->working_directory;
  for (const char* sub : FIXED_ROOTS) {
    fs::path dir = *sub ? project / sub : project;
    if (qualifies(dir)) return dir;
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

}  // namespace

bool package_json_has_start_script(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto scripts = parsed->find("scripts");
  if (scripts == parsed->end() || !scripts->is_object()) return false;
  for (const char* name : {"dev", "start", "preview"})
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

std::optional<std::uint16_t> parse_port_property_from_config(std::string_view text, std::string_view section) {
  std::string lowered = unicode_lower(text);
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
  std::size_t d = colon + 1;
  while (d < window.size() && !(window[d] >= '0' && window[d] <= '9')) ++d;
  std::size_t e = d;
  while (e < window.size() && window[e] >= '0' && window[e] <= '9') ++e;
  return digits_in(window.substr(d, e - d));
}

std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const fs::path& project, const std::optional<std::string>& configured) {
  auto hints = extract_readme_runtime_hints(project);
  fs::path root = package_root(project, hints);
  auto manifest_text = read_utf8_file(root / "package.json");
  PackageManager pm = package_manager_at(root);

  std::optional<Json> manifest;
  std::optional<PackageScript> script;
  if (manifest_text) {
    if (auto parsed = parse_json(*manifest_text)) manifest = std::move(*parsed);
  }
  if (manifest && manifest->is_object()) {
    auto scripts = manifest->find("scripts");
    if (scripts != manifest->end() && scripts->is_object()) {
      for (const char* name : {"dev", "start", "preview"}) {
        auto s = scripts->find(name);
        if (s != scripts->end() && s->is_string()) {
          script = PackageScript{name, s->get<std::string>()};
          break;
        }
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
  out.recipe.preview_candidates = infer_preview_candidates(out.recipe.command, manifest, script);

  if (hints) {
    // Only loopback http(s) addresses are ever probed: a badge or docs link
    // in a README must not make the project look running.
    std::vector<std::string> local;
    for (const auto& url : hints->preview_urls)
      if (is_loopback_preview_url(url)) local.push_back(url);
    append_unique(local, out.recipe.preview_candidates);
    out.recipe.preview_candidates = std::move(local);
  }

  std::vector<std::string> bundler;
  for (const char* name : BUNDLER_CONFIGS) {
    auto text = read_utf8_file(root / name);
    if (!text) continue;
    for (const char* section : {"server", "preview"})
      if (auto port = parse_port_property_from_config(*text, section)) append_unique(bundler, urls_for_port(*port));
    if (!bundler.empty()) break;
  }
  if (!bundler.empty()) {
    append_unique(bundler, out.recipe.preview_candidates);
    out.recipe.preview_candidates = std::move(bundler);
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
