/*
 * Works out how to start a project directory: the package root to work in, the command to run, the
 * install command and the local addresses where a preview may appear. The public resolver fixes
 * the root first, since the manifest, lock files, env files and configs are all read relative to
 * it. It then chooses a command, replaces the start script with the one that command really runs,
 * and searches that script, the configs and the README for ports. The helpers share only constant
 * tables, so the results pass along through arguments and the recipe being filled. The strategy
 * text records which rules decided, with the command's own source first.
 */
#include "project/start_recipe.hpp"

#include <algorithm>

#include "base/loopback.hpp"
#include "base/url.hpp"
#include "platform/json.hpp"
#include "project/handoff_env.hpp"
#include "project/path_compare.hpp"
#include "project/preview_candidates.hpp"
#include "project/readme_hints.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

// Tried in this order before any directory walk. The empty entry stands for the project itself, so
// a start script at the top beats one in `frontend`.
constexpr const char* FIXED_ROOTS[] = {"", "frontend", "project", "project/frontend", "web", "client", "app"};
// Matched by exact name at each level of the walk. FIXED_ROOTS are tested without consulting this
// list.
constexpr std::string_view SKIPPED_DIRECTORIES[] = {".git",   "dist",   ".next",       "build",
                                                    ".turbo", "target", "node_modules"};
constexpr const char* BUNDLER_CONFIGS[] = {"vite.config.ts",  "vite.config.js",  "vite.config.mts",
                                           "vite.config.mjs", "vite.config.cts", "vite.config.cjs"};
// Counted in bytes of the lowered, comment-free text, starting at the section key. The limit keeps
// a `port` far below the section from being taken for its own.
constexpr std::size_t CONFIG_WINDOW = 240;
// The starting directory has depth 0, so `a/b/c/package.json` is still found and
// `a/b/c/d/package.json` is not.
constexpr unsigned MAX_WALK_DEPTH = 3;

// `start_prefix` ends in a space because the script name is appended to it directly: "pnpm run "
// and "dev" give "pnpm run dev".
struct PackageManager {
  std::string_view name;
  std::string_view start_prefix;
  std::string_view install;
  std::vector<std::string_view> lock_files;
};

// In the order the lock files decide; npm is the one without a lock file of its own.
const PackageManager MANAGERS[] = {
    {"bun", "bun run ", "bun install", {"bun.lock", "bun.lockb"}},
    {"pnpm", "pnpm run ", "pnpm install", {"pnpm-lock.yaml"}},
    {"yarn", "yarn ", "yarn install", {"yarn.lock"}},
    {"npm", "npm run ", "npm install", {"package-lock.json", "npm-shrinkwrap.json"}},
};

// `by_readme` is set only when the README settled a choice between several lock files; the
// resolver then adds that rule to the strategy.
struct ChosenManager {
  const PackageManager* manager;
  bool by_readme = false;
};

// The lock files decide, except that with several of them the manager the
// README's commands use wins.
ChosenManager package_manager_at(const fs::path& root, const std::optional<ReadmeRuntimeHints>& hints) {
  // Filled in table order, so the front entry is the strongest manager with a lock file. The
  // pointers refer to the static table and stay valid after return.
  std::vector<const PackageManager*> locked;
  for (const auto& m : MANAGERS)
    if (std::any_of(m.lock_files.begin(), m.lock_files.end(),
                    [&](std::string_view f) { return entry_exists(root / std::string(f)); }))
      locked.push_back(&m);
  // With `bun.lock` and `package-lock.json` both present, a README that uses npm gives npm, and
  // without such a hint bun wins. The search covers the whole table, so the README's manager need
  // not be one of those with a lock file. With one lock file or none the README is not asked.
  if (locked.size() > 1 && hints && hints->package_manager)
    for (const auto& m : MANAGERS)
      if (m.name == *hints->package_manager) return {&m, true};
  if (!locked.empty() && locked.front()->name != "npm") return {locked.front()};
  // Reached when there is no lock file or only npm's. The index relies on npm staying the fourth
  // entry of the table.
  return {&MANAGERS[3]};
}

// Read in this order with later files overriding earlier ones: PORT=3000 in `.env` and PORT=4000
// in `.env.local` give 4000.
constexpr const char* PORT_ENV_FILES[] = {".env", ".env.local", ".env.development", ".env.development.local"};

// A candidate package root counts only with its manifest inside the project.
bool qualifies(const fs::path& project, const fs::path& dir) {
  auto text = read_project_file(project, dir / "package.json");
  return text && package_json_has_start_script(*text);
}

// Always yields a directory. When no manifest with a start script is found the project itself is
// returned, which lets a configured or README command work without a `package.json`.
fs::path package_root(const fs::path& project, const std::optional<ReadmeRuntimeHints>& hints) {
  if (hints && hints->working_directory && qualifies(project, *hints->working_directory))
    return *hints->working_directory;
  for (const char* sub : FIXED_ROOTS) {
    fs::path dir = *sub ? project / sub : project;
    if (qualifies(project, dir)) return dir;
  }
  // The walk leaves out the project's own manifest, which the empty entry of the fixed list has
  // already tested.
  std::vector<fs::path> found;
  collect_startable_package_roots(project, project, 0, found);
  if (!found.empty()) return found.front();
  return project;
}

// Expects ASCII digits only; callers check that first. Empty text and values above 65535 give
// nothing, while "0" gives 0, so a caller that can't use port 0 must reject it itself.
std::optional<std::uint16_t> digits_in(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked on each digit so that a long run can't overflow: the largest value reached is 65535
    // * 10 + 9, which fits in 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Follows ASCII script identifiers, `$` included. Bytes of non-ASCII letters don't match, so they
// end an identifier.
bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }

// Calls `fn` with every identifier of the text, in order.
template <class Fn>
void for_each_identifier(std::string_view text, Fn&& fn) {
  for (std::size_t i = 0; i < text.size();) {
    // A word that begins with a digit is passed over whole; otherwise `3000_port` would report
    // `_port` as an identifier.
    if (is_digit(text[i])) {
      while (i < text.size() && is_identifier_char(text[i])) ++i;
    } else if (is_identifier_start(text[i])) {
      std::size_t start = i;
      while (i < text.size() && is_identifier_char(text[i])) ++i;
      // The view points into the caller's text, so a callback that keeps the name has to copy it.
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
  // For `PORT=3000 npm run dev` this stops at k = 1, making `npm` the tool and `dev` the script
  // name.
  std::size_t k = 0;
  while (k < words.size() && words[k].find('=') != std::string::npos) ++k;
  // A tool with no word after it names no script.
  if (k + 1 >= words.size()) return std::nullopt;
  const std::string& tool = words[k];
  std::string name;
  // The `run` form is tested first so that `yarn run dev` gives `dev` and not `run`. Without
  // `run`, npm is accepted only with `start`, while the other tools take the next word as a script
  // name.
  if ((tool == "npm" || tool == "pnpm" || tool == "bun" || tool == "yarn") && words[k + 1] == "run") {
    if (k + 2 < words.size()) name = words[k + 2];
  } else if (tool == "yarn" || tool == "pnpm" || tool == "bun" || (tool == "npm" && words[k + 1] == "start")) {
    name = words[k + 1];
  }
  // This lookup also weeds out the tools' own subcommands: `pnpm install` gives the name
  // `install`, which counts only if the manifest has such a script.
  auto s = name.empty() ? scripts.end() : scripts.find(name);
  if (s == scripts.end() || !s->is_string()) return std::nullopt;
  return PackageScript{name, s->get<std::string>()};
}

// *_PORT identifiers a bundler config names, lowercased, in order.
void collect_port_keys(std::string_view lowered_config, std::vector<std::string>& keys) {
  for_each_identifier(lowered_config, [&](std::string_view id) {
    // The size test demands something before `_port`, which is five characters itself. Keys
    // already in the list keep their place, because list order later decides the order of the
    // addresses.
    if (id.size() > 5 && id.ends_with("_port") && std::find(keys.begin(), keys.end(), id) == keys.end())
      keys.emplace_back(id);
  });
}

// The files a script body names that exist in the package root: the entry
// points it runs.
std::vector<std::string> files_named_by(const fs::path& project, const fs::path& root, std::string_view body) {
  // For `NODE_ENV=production node ./server.js` the words are `NODE_ENV`, `production`, `node` and
  // `./server.js`, and only `server.js` passes the tests below. The manifest's `main` value goes
  // through here as well.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && std::string_view(" \t\n&|;()=\"'").find(body[i]) != std::string_view::npos) ++i;
    std::size_t start = i;
    while (i < body.size() && std::string_view(" \t\n&|;()=\"'").find(body[i]) == std::string_view::npos) ++i;
    if (i == start) continue;
    std::string word(body.substr(start, i - start));
    // Dropping the prefix makes `./server.js` and `server.js` one entry, and keeps the name short
    // in the strategy text.
    if (word.starts_with("./")) word.erase(0, 2);
    bool script_like = word.ends_with(".js") || word.ends_with(".cjs") || word.ends_with(".mjs") ||
                       word.ends_with(".ts") || word.ends_with(".mts") || word.ends_with(".cts") || word == "bin/www" ||
                       word.ends_with(".sh");
    // Absolute paths and words containing `..` are dropped before anything is read, so the names
    // stay relative to the package root.
    if (!script_like || word.starts_with('/') || word.find("..") != std::string::npos) continue;
    if (read_project_file(project, root / word) && std::find(out.begin(), out.end(), word) == out.end())
      out.push_back(word);
  }
  return out;
}

// Node runners that start the manifest's "main" (or server.js) when no
// file is named.
bool runs_node(std::string_view body) {
  // Runners must stand as whole words: `node-sass` is rejected by the character after `node`. The
  // `node` inside `ts-node` is rejected by the dash before it, which is why `ts-node` has its own
  // entry.
  for (std::string_view runner : {"node", "nodemon", "supervisor", "ts-node", "tsx", "forever"}) {
    for (std::size_t at = body.find(runner); at != std::string_view::npos; at = body.find(runner, at + 1)) {
      bool starts = at == 0 || std::string_view(" \t&;|(").find(body[at - 1]) != std::string_view::npos;
      std::size_t end = at + runner.size();
      bool ends = end == body.size() || body[end] == ' ' || body[end] == '\t';
      if (starts && ends) return true;
    }
  }
  return false;
}

// A literal fallback port in a server entry file: `PORT || 3000`,
// `PORT ?? '3000'` or `listen(3000`.
std::optional<std::uint16_t> literal_port_in_entry(std::string_view text) {
  // Comments go first so that a port in commented-out code isn't taken. Lowercasing lets one
  // search match both `PORT` and `port`.
  std::string lowered = ascii_lower(strip_script_comments(text));
  std::string_view t = lowered;
  // Reads a number at `i` after blanks and at most one opening quote, so `3000` and `'3000'` both
  // work. A variable name there gives nothing.
  auto number_after = [&](std::size_t i) -> std::optional<std::uint16_t> {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i < t.size() && (t[i] == '\'' || t[i] == '"' || t[i] == '`')) ++i;
    std::size_t e = i;
    while (e < t.size() && is_digit(t[e])) ++e;
    // A number that runs into letters, as in `3000ms`, is not a port.
    if (e == i || (e < t.size() && is_identifier_char(t[e]))) return std::nullopt;
    return digits_in(t.substr(i, e - i));
  };
  // The two searches below run one after the other, so the position is kept with the port: the
  // earliest match in the text wins, whichever pattern found it.
  std::optional<std::pair<std::size_t, std::uint16_t>> best;
  auto consider = [&](std::size_t at, std::optional<std::uint16_t> port) {
    // Port 0 asks the system for any free port, so it names no address to probe.
    if (port && *port != 0 && (!best || at < best->first)) best = std::pair{at, *port};
  };
  // In `const port = process.env.PORT || 3000` the first hit is followed by `=` and is ignored;
  // the second is followed by `||` and gives 3000.
  for (std::size_t at = t.find("port"); at != std::string_view::npos; at = t.find("port", at + 4)) {
    std::size_t i = at + 4;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (t.substr(i, 2) == "||" || t.substr(i, 2) == "??") consider(at, number_after(i + 2));
  }
  for (std::size_t at = t.find("listen("); at != std::string_view::npos; at = t.find("listen(", at + 7))
    consider(at, number_after(at + 7));
  if (best) return best->second;
  return std::nullopt;
}

// Signs that a script waits for a person at a terminal: the shell's `read`,
// or a script file that asks through a prompt library or reads stdin.
bool asks_at_terminal(const fs::path& project, const fs::path& root, std::string_view body) {
  auto words = std::string(body);
  // `read` must begin a word, otherwise `thread ` would count as a prompt.
  for (std::size_t at = words.find("read "); at != std::string::npos; at = words.find("read ", at + 1))
    if (at == 0 || std::string_view(" \t&;|(").find(words[at - 1]) != std::string_view::npos) return true;
  // The text is lowered before the search, so entries must be lowercase. `prompts` is listed with
  // its quotes so that only a quoted module name matches, not the plain word.
  static constexpr std::string_view ASKING[] = {"inquirer",    "enquirer", "@clack/prompts", "'prompts'",
                                                "\"prompts\"", "readline", "process.stdin",  "read -p"};
  for (const auto& file : files_named_by(project, root, body)) {
    auto text = read_project_file(project, root / file);
    if (!text) continue;
    auto lowered = ascii_lower(*text);
    for (auto sign : ASKING)
      if (lowered.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Without a separator `find` returns npos and the whole text comes back. The result is a view into
// the argument and must not outlive it.
std::string_view strategy_command_source(std::string_view strategy) {
  return strategy.substr(0, strategy.find(STRATEGY_SEPARATOR));
}

bool is_loopback_preview_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  // A development server that listens on every address prints 0.0.0.0, and a
  // connection to it reaches this machine.
  return is_loopback_host(url->host) || url->host == "0.0.0.0";
}

// Broken JSON and a missing or non-object `scripts` give false. Only the script's name has to be
// present here; its value isn't examined.
bool package_json_has_start_script(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto scripts = parsed->find("scripts");
  if (scripts == parsed->end() || !scripts->is_object()) return false;
  for (const char* name : START_SCRIPT_NAMES)
    if (scripts->contains(name)) return true;
  return false;
}

// Appends to `found` depth first, so the caller passes an empty list and depth 0. `root` stays the
// same through the recursion and serves only to leave out the top manifest.
void collect_startable_package_roots(const fs::path& root, const fs::path& directory, unsigned depth,
                                     std::vector<fs::path>& found) {
  if (depth > MAX_WALK_DEPTH) return;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  // A directory that can't be opened ends only its own branch; what was found elsewhere is kept.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // The status of the link itself is taken, so symbolic links count as neither file nor
    // directory. The walk therefore can't follow one out of the project or into a loop.
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    auto name = it->path().filename().native();
    if (fs::is_regular_file(status) && name == "package.json") {
      auto text = read_utf8_file(it->path());
      if (text && package_json_has_start_script(*text) && !same_path(directory, root)) found.push_back(directory);
    } else if (fs::is_directory(status)) {
      // Names that are not UTF-8 are passed over with everything below them.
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
      // An unclosed quote or a final backslash can carry `j` past the end; the clamp then takes
      // the rest of the text as the string.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (text.substr(i, 2) == "//") {
      // The newline itself stays in the output. The port search ends a property at a newline, so
      // removing it would join two properties.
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

// Collects only the variables whose value is a plain port number, under lowercase keys, because
// the config text they're matched against is lowered too. `export PORT="4000"` gives `port` =
// 4000.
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
    // Matching quotes are removed as a pair. Unquoted values lose a trailing comment only where a
    // space precedes `#`, so `3000 # dev` gives 3000 and `3000#dev` is later dropped as not
    // numeric.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    else if (auto hash = value.find(" #"); hash != std::string_view::npos)
      value = trim_unicode(value.substr(0, hash));
    if (key.empty() || value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) continue;
    // A repeated key takes its last usable value; a later line above 65535 is ignored and leaves
    // the earlier one standing.
    if (auto port = digits_in(value)) out.insert_or_assign(ascii_lower(key), *port);
  }
  return out;
}

// `section` is given in lowercase without its colon, and `env` must have lowercase keys. For
// `server: { port: Number(env.VITE_PORT) || 5173 }` the result is 4000 when `vite_port` is 4000 in
// `env`, and 5173 when it is not set.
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
  // Stopping here keeps a number from the next property out: `port: base, timeout: 500` must not
  // give 500.
  value = value.substr(0, value.find_first_of(",;}\n"));
  // Variables are tried before literals, because a literal beside one is normally its fallback.
  // The first identifier with a known port wins.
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
  // With no digit left, `d` and `e` are equal and the empty text gives no port.
  std::size_t e = d;
  while (e < value.size() && is_digit(value[e])) ++e;
  return digits_in(value.substr(d, e - d));
}

// Guessed addresses sit at the end of the list, so this returns the front part: five candidates
// with two guessed give the first three. The `min` keeps the unsigned subtraction from wrapping if
// the count exceeds the list.
std::vector<std::string> expected_candidates(const ProjectStartRecipe& recipe) {
  std::size_t n =
      recipe.preview_candidates.size() - std::min(recipe.guessed_candidates, recipe.preview_candidates.size());
  return {recipe.preview_candidates.begin(), recipe.preview_candidates.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Written as a sum so that nothing can wrap below zero. With five candidates and two guessed,
// index 3 gives 5 >= 5 and is guessed; index 2 gives 4 >= 5 and is not.
bool is_guessed_candidate(const ProjectStartRecipe& recipe, std::size_t index) {
  return index < recipe.preview_candidates.size() &&
         index + recipe.guessed_candidates >= recipe.preview_candidates.size();
}

// Reads the hints from the project's README and hands over to the overload that takes them.
std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const fs::path& project, const std::optional<std::string>& configured) {
  return resolve_project_start_recipe_from_directory(project, configured, extract_readme_runtime_hints(project));
}

namespace {

// package.json at the package root, when it parses, and its scripts.
class Manifest {
 public:
  // A missing or unparsable manifest is no error: both members stay empty, and a configured or
  // README command can still be resolved.
  Manifest(const fs::path& project, const fs::path& root) {
    if (auto text = read_project_file(project, root / "package.json"))
      if (auto parsed = parse_json(*text)) json = std::move(*parsed);
    // Looked up in the member after the move; a pointer taken into `parsed` would dangle once the
    // constructor ends.
    if (json && json->is_object()) {
      auto it = json->find("scripts");
      if (it != json->end() && it->is_object()) scripts = &*it;
    }
  }
  Manifest(const Manifest&) = delete;  // `scripts` points into `json`
  Manifest& operator=(const Manifest&) = delete;

  // A script whose value is not a string is treated as absent.
  std::optional<PackageScript> script_named(const std::string& name) const {
    if (!scripts) return std::nullopt;
    auto s = scripts->find(name);
    if (s == scripts->end() || !s->is_string()) return std::nullopt;
    return PackageScript{name, s->get<std::string>()};
  }

  std::optional<Json> json;
  // Null unless the manifest has an object of scripts, so it has to be tested before use.
  const Json* scripts = nullptr;
};

// The command and its strategy: the configured one, else the README's
// command, else the README's quick-start script, else the first start
// script. The script it runs, if any, goes to `script`; false when there is
// no command at all.
bool choose_command(const fs::path& project, const fs::path& root, const std::optional<std::string>& configured,
                    const std::optional<ReadmeRuntimeHints>& hints, const Manifest& manifest, const PackageManager& pm,
                    ResolvedProjectStartRecipe& out, std::optional<PackageScript>& script) {
  // Filled even when an explicit command wins, so that the port search still has a script body to
  // read if that command names no script.
  for (const char* name : START_SCRIPT_NAMES)
    if ((script = manifest.script_named(name))) break;

  std::optional<std::string> explicit_text;
  std::string_view explicit_strategy;
  // Any configured value, even a blank one, shuts out the README's command and quick-start
  // scripts. A blank one then falls through to the start script.
  if (configured) {
    explicit_text = configured;
    explicit_strategy = STRATEGY_CONFIGURED;
  } else if (hints && hints->start_command) {
    explicit_text = hints->start_command;
    explicit_strategy = STRATEGY_README;
  }

  // This view points into `explicit_text`, which must stay unchanged until the command has been
  // copied out.
  std::string_view trimmed = explicit_text ? trim_unicode(*explicit_text) : std::string_view();
  std::optional<PackageScript> readme_script;
  if (trimmed.empty() && !configured && hints)
    for (const auto& name : hints->quick_start_scripts)
      if ((readme_script = manifest.script_named(name))) break;
  if (!trimmed.empty()) {
    out.recipe.command = std::string(trimmed);
    out.recipe.strategy = std::string(explicit_strategy);
  } else if (readme_script) {
    // The README's own start wins over the default script choice.
    script = readme_script;
    out.recipe.command = std::string(pm.start_prefix) + script->first;
    out.recipe.strategy = std::string(STRATEGY_README);
  } else if (script) {
    // A dev script that waits for someone to pick an app hangs without a
    // terminal: the first per-app script that asks nothing runs instead.
    if (script->first == "dev" && asks_at_terminal(project, root, script->second) && manifest.scripts) {
      for (auto& [name, body] : manifest.scripts->items()) {
        // A length of 4 is the bare prefix `dev:`, which names no app.
        if (!name.starts_with("dev:") || name.size() == 4 || !body.is_string()) continue;
        if (asks_at_terminal(project, root, body.get<std::string>())) continue;
        // If no `dev:` script qualifies, `script` keeps `dev` and that is what runs. Otherwise,
        // with `dev:web` and pnpm, the command becomes `pnpm run dev:web` and the note names
        // `web`.
        script = PackageScript{name, body.get<std::string>()};
        out.notes.push_back("dev 脚本会在终端里等人选择应用，改用 " + name + "，启动 " + name.substr(4));
        break;
      }
    }
    out.recipe.command = std::string(pm.start_prefix) + script->first;
    out.recipe.strategy = std::string(STRATEGY_PACKAGE_JSON_PREFIX) + script->first;
  } else {
    return false;
  }
  return true;
}

// Ports the project names, strongest source first, else the common
// development ports (counted as guessed). The first source that gives an
// address of its own, beyond the long-standing ones, goes to `sources`.
void gather_preview_candidates(const fs::path& project, const fs::path& root, const Manifest& manifest,
                               const std::optional<PackageScript>& script,
                               const std::optional<ReadmeRuntimeHints>& hints, ProjectStartRecipe& recipe,
                               std::vector<std::string>& sources) {
  const std::optional<Json>& json = manifest.json;
  auto& candidates = recipe.preview_candidates;
  // A source is recorded only by the call that puts the first address into an empty list, so at
  // most one is added here. Sources passed as nullopt fill the list silently, and later ones then
  // add addresses without a record.
  auto add = [&](const std::vector<std::string>& urls, std::optional<std::string> source) {
    if (candidates.empty() && !urls.empty() && source) sources.push_back(std::move(*source));
    append_unique(candidates, urls);
  };
  EnvPorts env;
  for (const char* name : PORT_ENV_FILES)
    if (auto text = read_project_file(project, root / name))
      for (auto& [key, port] : parse_env_ports(*text)) env.insert_or_assign(key, port);
  // Looked up in this order further down, so `PORT` and `VITE_PORT` come before names found in the
  // bundler configs.
  std::vector<std::string> port_keys = {"port", "vite_port"};
  for (const char* name : BUNDLER_CONFIGS) {
    auto text = read_project_file(project, root / name);
    if (!text) continue;
    collect_port_keys(unicode_lower(strip_script_comments(*text)), port_keys);
    // `server` comes first because earlier candidates rank higher; the `preview` port is added
    // after it.
    for (const char* section : {"server", "preview"})
      if (auto port = parse_port_property_from_config(*text, section, env)) add(urls_for_port(*port), std::nullopt);
    // The first config that gives an address ends the search. One that gives none still leaves its
    // port names in `port_keys`.
    if (!candidates.empty()) break;
  }
  std::string body = script ? script->second : std::string();
  // The dev server settings of the webpack template and of Vue CLI.
  if (contains(body, "webpack"))
    if (auto text = read_project_file(project, root / "config" / "index.js"))
      if (auto port = parse_port_property_from_config(*text, "dev", env))
        add(urls_for_port(*port), "config:config/index.js");
  if (contains(body, "vue-cli-service"))
    for (const char* name : {"vue.config.js", "vue.config.cjs", "vue.config.mjs", "vue.config.ts"})
      if (auto text = read_project_file(project, root / name))
        if (auto port = parse_port_property_from_config(*text, "devserver", env))
          add(urls_for_port(*port), std::string("config:") + name);
  // The final command is read before the script body, so a port given on the command line ranks
  // ahead of one inside the script.
  if (auto port = parse_port_from_text(recipe.command)) add(urls_for_port(*port), std::nullopt);
  if (script)
    if (auto port = parse_port_from_text(script->second)) add(urls_for_port(*port), std::nullopt);
  for (const auto& key : port_keys)
    if (auto it = env.find(key); it != env.end()) add(urls_for_port(it->second), std::nullopt);
  // A Node server's own fallback port, in the file the script runs.
  if (script) {
    auto entries = files_named_by(project, root, body);
    if (entries.empty() && runs_node(body)) {
      // `main` passes the same filter as script words: it must name an existing script file by its
      // extension. A value such as `index` finds nothing, and the usual names below are tried.
      if (json && json->is_object() && json->contains("main") && (*json)["main"].is_string())
        entries = files_named_by(project, root, (*json)["main"].get<std::string>());
      // Testing `entries` on each round means only the first existing file is taken.
      for (const char* name : {"server.js", "bin/www", "app.js", "index.js"})
        if (entries.empty() && read_project_file(project, root / name)) entries.push_back(name);
    }
    for (const auto& entry : entries)
      if (auto text = read_project_file(project, root / entry))
        if (auto port = literal_port_in_entry(*text)) add(urls_for_port(*port), "entry-file:" + entry);
  }
  if (hints) {
    // Only loopback http(s) addresses are ever probed: a badge or docs link
    // in a README must not make the project look running.
    for (const auto& url : hints->preview_urls)
      if (is_loopback_preview_url(url)) add({url}, std::nullopt);
  }
  // A framework's documented default, when nothing above named a port.
  auto framework = framework_preview_candidates(recipe.command, json, script);
  // Appended even when candidates exist, so the framework's ports then rank last; the rule is
  // recorded only if the list was empty.
  add(framework.candidates, framework.first_rule
                                ? std::optional(std::string(STRATEGY_FRAMEWORK_DEFAULT_PREFIX) + *framework.first_rule)
                                : std::nullopt);
  if (candidates.empty()) {
    // All of these count as guessed, so `expected_candidates` returns an empty list for such a
    // recipe.
    candidates = fallback_preview_candidates();
    recipe.guessed_candidates = candidates.size();
  }
}

// The README's install command, else the package manager's when there is a
// package.json.
std::optional<std::string> install_command_at(const fs::path& root, const std::optional<ReadmeRuntimeHints>& hints,
                                              const PackageManager& pm) {
  if (hints && hints->install_command) return hints->install_command;
  // Checked in the package root, which may lie below the project directory.
  if (entry_exists(root / "package.json")) return std::string(pm.install);
  return std::nullopt;
}

}  // namespace

// Returns nothing only when no command can be chosen. Missing ports or a missing install command
// still give a recipe.
std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const fs::path& project, const std::optional<std::string>& configured,
    const std::optional<ReadmeRuntimeHints>& hints) {
  fs::path root = package_root(project, hints);
  const Manifest manifest(project, root);
  auto [pm, pm_by_readme] = package_manager_at(root, hints);

  ResolvedProjectStartRecipe out;
  std::optional<PackageScript> script;
  if (!choose_command(project, root, configured, hints, manifest, *pm, out, script)) return std::nullopt;
  std::vector<std::string> sources;  // the rules that decided, after the command's own source
  // Added before the ports are gathered, so the strategy lists the command's source, then the
  // package manager, then the source of the first address.
  if (pm_by_readme) sources.push_back(std::string(STRATEGY_README_PACKAGE_MANAGER) + std::string(pm->name));
  // The script whose body runs: the one the command names, else the start script.
  if (manifest.scripts)
    if (auto run = script_run_by(out.recipe.command, *manifest.scripts)) script = std::move(run);

  // Has to run after `script` is settled above, because the script body decides which configs and
  // entry files are read.
  gather_preview_candidates(project, root, manifest, script, hints, out.recipe, sources);
  for (const auto& source : sources) out.recipe.strategy += std::string(STRATEGY_SEPARATOR) + source;
  out.install_command = install_command_at(root, hints, *pm);
  // Moved last, since the manager, port and install steps above all still read `root`.
  out.working_directory = std::move(root);
  return out;
}

}  // namespace halvi::project
