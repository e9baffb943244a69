#pragma once
// The lines of an environment file as the handoff sees them: names only,
// never values.
#include <string>
#include <string_view>
#include <vector>

namespace halvi::project {

struct EnvLine {
  enum class Kind {
    Blank,                // empty after trimming
    Comment,              // a comment; `text` is the line as written
    CommentedAssignment,  // "# KEY=value"; `text` is the line up to and including "="
    Assignment,           // "KEY=value"; `text` is the key
  };
  Kind kind;
  std::string text;

  bool operator==(const EnvLine&) const = default;
};

// Lines at line feeds: a carriage return before one is dropped, and a final
// line feed begins no extra line.
std::vector<std::string_view> split_text_lines(std::string_view text);

// The lines of an environment file (split as above). Lines that are neither comments nor assignments of a
// variable name, and the continuation lines of a quoted value spanning
// several lines, are left out: they can hold values.
std::vector<EnvLine> parse_env_lines(std::string_view text);

// The variable names in file order, repeats kept ("export X" stays whole).
std::vector<std::string> collect_env_keys(std::string_view text);

}  // namespace halvi::project
