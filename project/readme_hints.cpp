/*
 * Reads a README line by line and collects what helps to start the project. A line mentioning a
 * quick start arms the parser, and the next fence opens the block whose lines may become the
 * directory, install and start commands. Other lines, and block lines not taken as one of these,
 * go through a general scan for addresses, ports and notes. Command lines must first pass a strict
 * word grammar, which the script, start and install checks share. The package manager is looked
 * for separately, in any fence, prompt line or code span.
 */
#include "project/readme_hints.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "project/path_compare.hpp"
#include "project/preview_candidates.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FENCE = "```";
// The trailing blank keeps a bare "npm run" from matching; yarn has no entry because its lines are
// tested by prefix.
constexpr std::string_view START_PHRASES[] = {"npm run ", "pnpm run ", "bun run "};
// Searched as substrings of the lowercased line, so "port" is also found in "PORT=3001" and in
// "supports".
constexpr std::string_view PORT_KEYWORDS[] = {"前端开发端口", "浏览器访问", "访问地址", "后端预留端口", "port"};
constexpr std::string_view NOTE_BACKEND = "README 标记后端未启用";
constexpr std::string_view NOTE_DATABASE = "README 标记数据库未启用";

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&needles)[N]) {
  for (auto n : needles)
    if (contains(text, n)) return true;
  return false;
}

// Tells whether the character at `i` ends an address, and sets `width` to its length in bytes so
// that the caller steps over whole characters. Pieces of one to four bytes are tried until one is
// valid UTF-8; a byte that starts no valid character counts as part of the address with width 1.
bool ends_address(std::string_view text, std::size_t i, std::size_t* width) {
  char c = text[i];
  *width = 1;
  if (c == '(' || c == ')' || c == ',' || c == ';' || c == '`') return true;
  // Whitespace of any kind, multi-byte included.
  for (std::size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
    auto piece = text.substr(i, len);
    if (is_valid_utf8(piece)) {
      *width = len;
      return trim_unicode(piece).empty();
    }
  }
  return false;
}

void scan_addresses(std::string_view rest, std::vector<std::string>& urls) {
  while (true) {
    auto pos = rest.find("http://");
    if (pos == std::string_view::npos) pos = rest.find("https://");
    if (pos == std::string_view::npos) return;
    std::size_t end = pos, width = 1;
    while (end < rest.size() && !ends_address(rest, end, &width)) end += width;
    auto url = trim_markdown_url_token(rest.substr(pos, end - pos));
    if (!url.empty()) append_unique(urls, {url});
    rest = rest.substr(end);
  }
}

// Reads only the first pair of backticks, with one leading "+" dropped: "`+4000`" gives 4000, and
// text beside the digits gives none.
std::optional<std::uint16_t> backtick_port(std::string_view trimmed) {
  auto first = trimmed.find('`');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = trimmed.find('`', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto inner = trim_unicode(trimmed.substr(first + 1, second - first - 1));
  if (inner.starts_with('+')) inner.remove_prefix(1);
  return port_number(inner);
}

void general_scan(std::string_view trimmed, std::string_view lowered, ReadmeRuntimeHints& hints) {
  scan_addresses(trimmed, hints.preview_urls);
  if (contains_any(lowered, PORT_KEYWORDS)) {
    auto port = backtick_port(trimmed);
    // Also reached when the backticks hold no valid port: "port `99999` --port=7000" gives 7000.
    if (!port) port = parse_port_from_text(trimmed);
    if (port && std::find(hints.ports.begin(), hints.ports.end(), *port) == hints.ports.end())
      hints.ports.push_back(*port);
  }
  // Notes are not deduplicated, unlike ports and addresses; two matching lines give two notes.
  if (contains(lowered, "未启用")) {
    if (starts_with(lowered, "backend:") || starts_with(lowered, "- backend:")) hints.notes.emplace_back(NOTE_BACKEND);
    if (starts_with(lowered, "database:") || starts_with(lowered, "- database:"))
      hints.notes.emplace_back(NOTE_DATABASE);
  }
}

// Words separated by blanks.
std::vector<std::string_view> command_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// An allow list rather than a list of shell characters, so quotes, "$", "&", "|", ";" and every
// non-ASCII byte are refused. "=" is allowed later in a word, as in "--port=4000", but not at its
// start.
bool command_word_ok(std::string_view word) {
  if (word.empty() || word.front() == '=') return false;
  for (char c : word) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '+' ||
              c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words of a command line (a prompt "$ " or "> " left out) when it has a
// tool and an argument and every word is plain; none otherwise.
std::optional<std::vector<std::string_view>> plain_command_words(std::string_view line) {
  // Only one prompt is removed; in "$ $ npm install" the second "$" then fails the word check.
  if (line.starts_with("$ ") || line.starts_with("> ")) line.remove_prefix(2);
  auto words = command_words(line);
  if (words.size() < 2) return std::nullopt;
  for (auto w : words)
    if (!command_word_ok(w)) return std::nullopt;
  return words;
}

// The package manager a command line calls, unless it installs a global tool.
std::optional<std::string> package_manager_of(std::string_view line) {
  line = trim_unicode(line);
  if (line.starts_with("$ ") || line.starts_with("> ")) line.remove_prefix(2);
  auto words = command_words(line);
  if (words.empty()) return std::nullopt;
  // Looked for in every word, which covers both "npm i -g pnpm" and "yarn global add x".
  for (auto w : words)
    if (w == "-g" || w == "--global" || w == "global") return std::nullopt;
  struct Tool {
    std::string_view word, manager;
  };
  static constexpr Tool TOOLS[] = {{"npm", "npm"},   {"npx", "npm"}, {"pnpm", "pnpm"}, {"pnpx", "pnpm"},
                                   {"yarn", "yarn"}, {"bun", "bun"}, {"bunx", "bun"}};
  for (const auto& t : TOOLS)
    if (words[0] == t.word) return std::string(t.manager);
  return std::nullopt;
}

// Code spans of a prose line, in order.
std::vector<std::string_view> code_spans(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto open = line.find('`');
    if (open == std::string_view::npos) break;
    auto close = line.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.push_back(line.substr(open + 1, close - open - 1));
    line.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> readme_script_name(std::string_view line) {
  auto plain = plain_command_words(line);
  if (!plain) return std::nullopt;
  auto& words = *plain;
  auto tool = words[0];
  // Index of the script name: 2 in "yarn run dev", 1 in "npm start". "npm run" has only two words,
  // so the index falls outside and there is no name.
  std::size_t at = words[1] == "run" ? 2 : 1;
  if (at >= words.size()) return std::nullopt;
  auto name = words[at];
  if (name.starts_with('-')) return std::nullopt;
  if (tool == "npm") {
    if (at == 1 && name != "start") return std::nullopt;
  } else if (tool == "pnpm" || tool == "yarn" || tool == "bun") {
    // The tools' own commands are no scripts.
    static constexpr std::string_view OWN[] = {"install", "i",  "add",     "remove", "ci",   "dlx",    "exec", "create",
                                               "init",    "up", "upgrade", "x",      "link", "global", "why"};
    // Applies only without "run": "pnpm add" is the tool's command, while "pnpm run add" names a
    // script.
    if (at == 1 && std::find(std::begin(OWN), std::end(OWN), name) != std::end(OWN)) return std::nullopt;
    if (at == 1 && tool == "bun" && name.find('.') != std::string_view::npos) return std::nullopt;  // a file
  } else {
    return std::nullopt;
  }
  return std::string(name);
}

// Compares with a default value, so a field added to the struct is covered without a change here.
bool ReadmeRuntimeHints::empty() const { return *this == ReadmeRuntimeHints{}; }

std::optional<fs::path> readme_path(const fs::path& directory) {
  for (const char* name : {"README.md", "Readme.md", "readme.md"}) {
    std::error_code ec;
    auto candidate = directory / name;
    // Any kind of entry whose metadata can be read (links followed).
    (void)fs::status(candidate, ec);
    // A directory or FIFO passes as well; refusing those is left to the reading step.
    if (!ec) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> checked_readme_command(std::string_view line) {
  auto plain = plain_command_words(line);
  if (!plain) return std::nullopt;
  auto& words = *plain;
  auto tool = words[0];
  if (tool != "npm" && tool != "pnpm" && tool != "bun" && tool != "yarn") return std::nullopt;
  // npm, pnpm and bun need "install" or "run" with a script, so "npm start" is refused here though
  // `readme_script_name` accepts it; yarn may take any argument.
  bool shape = words[1] == "install" || (words[1] == "run" && words.size() >= 3) || tool == "yarn";
  if (!shape) return std::nullopt;
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<std::string> checked_readme_install(std::string_view line) {
  auto command = checked_readme_command(line);
  if (!command && line.starts_with("$ ")) line.remove_prefix(2);
  if (!command && line.starts_with("> ")) line.remove_prefix(2);
  // Bare "yarn" has a single word, which the command grammar refuses, so it is matched here after
  // its prompt is gone.
  if (!command && trim_unicode(line) == "yarn") command = "yarn";
  if (!command) return std::nullopt;
  // These views point into `command`, which must stay unchanged while they are in use.
  auto words = command_words(*command);
  auto tool = words[0];
  std::size_t flags_from;
  if (tool == "yarn") {
    // Without "install" the check starts right after "yarn", so "yarn dev" is refused because of
    // "dev".
    flags_from = words.size() > 1 && words[1] == "install" ? 2 : 1;
  } else if (tool == "bun") {
    if (words.size() < 2 || words[1] != "install") return std::nullopt;
    flags_from = 2;
  } else {
    if (words.size() < 2 || (words[1] != "install" && words[1] != "i" && words[1] != "ci")) return std::nullopt;
    flags_from = 2;
  }
  // An option's separate value is refused too: in "npm install --prefix web" the word "web" has no
  // dash.
  for (std::size_t i = flags_from; i < words.size(); ++i) {
    auto w = words[i];
    // A word that is no option names a package to add.
    if (!w.starts_with('-') || w == "-g" || w == "--global" || w.starts_with("--location")) return std::nullopt;
  }
  return command;
}

std::optional<ReadmeRuntimeHints> parse_readme_runtime_hints(std::string_view text, const fs::path& project_directory) {
  // A byte-order mark is an encoding mark, not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ReadmeRuntimeHints hints;
  // `armed` means a quick-start line was seen and its fence is still awaited, however much prose
  // lies between. The opening fence turns it into `in_block`; the closing fence finds it false and
  // so ends the block.
  bool armed = false, in_block = false;
  bool in_fence = false;  // inside any fenced block, quick-start or not
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    auto trimmed = trim_unicode(line);
    auto lowered = unicode_lower(trimmed);
    if (trimmed.starts_with(FENCE)) {
      in_fence = !in_fence;
    } else if (!hints.package_manager) {
      // Prose outside code is not taken for a command; there only the code spans are tried, and
      // the first manager found stays.
      if (in_fence || trimmed.starts_with("$ ") || trimmed.starts_with("> "))
        hints.package_manager = package_manager_of(trimmed);
      for (auto span : code_spans(trimmed))
        if (!hints.package_manager) hints.package_manager = package_manager_of(span);
    }
    // The marker line itself skips the scan, so an address or port in the heading is not
    // collected.
    if (contains(lowered, "快速开始") || contains(lowered, "quick start")) {
      armed = true;
      continue;
    }
    if (trimmed.starts_with(FENCE) && (armed || in_block)) {
      in_block = armed;
      armed = false;
      continue;
    }
    if (!in_block) {
      general_scan(trimmed, lowered, hints);
      continue;
    }
    if (trimmed.starts_with("cd ")) {
      // An absolute directory replaces the project directory in this join, which is why the result
      // must be checked. Each "cd" starts from the project directory, not from the previous one,
      // and the last accepted one wins.
      fs::path target = project_directory / fs::path(std::string(trim_unicode(trimmed.substr(3))));
      // A quick-start directory outside the project is never used.
      if (path_resolves_inside(project_directory, target)) {
        hints.working_directory = target;
        continue;
      }
    } else if (!hints.install_command) {
      // Only the project's own install: never a global tool or another package.
      if (auto cmd = checked_readme_install(trimmed)) {
        hints.install_command = std::move(cmd);
        continue;
      }
    }
    // Recorded before the start test, so "npm run dev" gives both a script and a start command,
    // while "npm start" gives only the script.
    if (auto name = readme_script_name(trimmed);
        name && std::find(hints.quick_start_scripts.begin(), hints.quick_start_scripts.end(), *name) ==
                    hints.quick_start_scripts.end())
      hints.quick_start_scripts.push_back(std::move(*name));
    // The phrases only preselect; the grammar decides. An accepted line skips the scan, so its
    // port stays in the command and is not added to `ports`. A refused one leaves the slot open
    // for a later line.
    if (!hints.start_command && (contains_any(trimmed, START_PHRASES) || trimmed.starts_with("yarn "))) {
      if (auto cmd = checked_readme_command(trimmed)) {
        hints.start_command = std::move(cmd);
        continue;
      }
    }
    general_scan(trimmed, lowered, hints);
  }
  if (hints.empty()) return std::nullopt;
  return hints;
}

std::optional<ReadmeRuntimeHints> extract_readme_runtime_hints(const fs::path& project_directory) {
  auto path = readme_path(project_directory);
  if (!path) return std::nullopt;
  auto text = read_project_file(project_directory, *path);
  if (!text) return std::nullopt;
  return parse_readme_runtime_hints(*text, project_directory);
}

std::string trim_markdown_url_token(std::string_view token) {
  auto trim_char = [](char c) { return c == '(' || c == ')' || c == ',' || c == '.' || c == ';' || c == '`'; };
  // Markdown's autolink and link brackets close an address too.
  auto trim_end = [&](char c) { return trim_char(c) || c == '>' || c == ']'; };
  while (!token.empty() && trim_char(token.front())) token.remove_prefix(1);
  while (!token.empty() && trim_end(token.back())) token.remove_suffix(1);
  return std::string(token);
}

}  // namespace halvi::project
