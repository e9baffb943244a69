/*
 * Classifies the lines of an environment file and drops the values of assignments on the way. The
 * text is split into views, then `parse_env_lines` walks them in order, carrying one piece of
 * state from line to line: the quote of a value that is still open. `collect_env_keys` is a filter
 * over that result, so both follow the same rules about what counts as a key.
 */
#include "project/handoff_env.hpp"

#include "project/text.hpp"

namespace halvi::project {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// A variable name, optionally after "export" and blanks.
bool is_variable_key(std::string_view key) {
  // The prefix is removed for the check only; callers keep "export PORT" whole. The size test
  // guards the access to `key[6]`, and a name such as "exported" is checked as it stands.
  if (key.starts_with("export") && key.size() > 6 && (key[6] == ' ' || key[6] == '\t')) {
    key.remove_prefix(6);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  }
  if (key.empty() || !is_name_start(key.front())) return false;
  for (char c : key)
    if (!is_name_char(c)) return false;
  return true;
}

// Position of the quote that closes a value opened by `quote`, from `from`.
std::size_t closing_quote(std::string_view text, char quote, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    // A backslash escapes the next character only inside double quotes, so `\"` does not close the
    // value. In the other quote kinds it is an ordinary character.
    if (quote == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The results are views into `text`, which must outlive them. "a\n" gives one line, "\n" one empty
// line and empty text none.
std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return at the very end of the text, with no line feed after it, stays in the
    // line.
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<EnvLine> parse_env_lines(std::string_view text) {
  std::vector<EnvLine> out;
  char open_quote = 0;  // set while inside a quoted value that spans lines
  for (std::string_view line : split_text_lines(text)) {
    // Continuation lines are dropped, the closing one included, so anything behind the closing
    // quote is ignored too.
    if (open_quote) {
      if (closing_quote(line, open_quote, 0) != std::string_view::npos) open_quote = 0;
      continue;
    }
    std::string_view trimmed = trim_unicode(line);
    if (trimmed.empty()) {
      out.push_back({EnvLine::Kind::Blank, {}});
      continue;
    }
    if (trimmed.front() == '#') {
      std::string_view body = trimmed;
      while (!body.empty() && body.front() == '#') body.remove_prefix(1);
      std::size_t eq = body.find('=');
      // Cuts the untrimmed line after its first equals sign: "\t# TOKEN=abc" becomes "\t# TOKEN=",
      // with the indentation kept.
      if (eq != std::string_view::npos && is_variable_key(trim_unicode(body.substr(0, eq))))
        out.push_back({EnvLine::Kind::CommentedAssignment, std::string(line.substr(0, line.find('=') + 1))});
      else
        out.push_back({EnvLine::Kind::Comment, std::string(line)});
      continue;
    }
    std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(trimmed.substr(0, eq));
    if (!is_variable_key(key)) continue;
    std::string_view value = trim_unicode(trimmed.substr(eq + 1));
    // The search starts at 1 to step over the opening quote. `'quoted'` closes at once, whereas
    // `"line one` leaves the quote open for the following lines.
    if (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.front() == '`') &&
        closing_quote(value, value.front(), 1) == std::string_view::npos)
      open_quote = value.front();
    out.push_back({EnvLine::Kind::Assignment, std::string(key)});
  }
  return out;
}

std::vector<std::string> collect_env_keys(std::string_view text) {
  std::vector<std::string> keys;
  for (auto& line : parse_env_lines(text))
    if (line.kind == EnvLine::Kind::Assignment) keys.push_back(std::move(line.text));
  return keys;
}

}  // namespace halvi::project
