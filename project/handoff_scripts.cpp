/*
 * Produces the text of two shell scripts and of an environment template; nothing is run or written
 * here. Both scripts find the project root from their own location and enter the folder named by
 * the inspection, or the root itself without one. The template is built from the parsed lines of
 * an environment file, so assigned values do not reach it.
 */
#include "project/handoff_scripts.hpp"

#include "project/handoff_env.hpp"
#include "project/text.hpp"

namespace halvi::project {

namespace {

std::string script(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Project values (the folder label, the texts shown) reach the shell only
// single-quoted; the start and install commands are the script's job to run.
std::string quoted_label(const std::optional<ProjectRuntimeInspection>& inspection) {
  return shell_single_quote(inspection ? inspection->working_directory_label : ".");
}

std::string echo(std::string_view text) { return "echo " + shell_single_quote(text); }

}  // namespace

std::string build_handoff_start_script(const std::optional<ResolvedProjectStartRecipe>& recipe,
                                       const std::optional<ProjectRuntimeInspection>& inspection) {
  // Without a recipe the script only prints a hint and ends normally.
  if (!recipe)
    return script({"#!/bin/sh", "", "echo \"Halvi：当前项目还没有识别到启动命令，请先查看 ../00-移交总览.md\" "});
  // The shell joins the two quoted parts into one word, as in `"$ROOT_DIR"/'my app'`, so blanks in
  // the label do not split the path.
  const std::string dir = "\"$ROOT_DIR\"/" + quoted_label(inspection);
  const std::string& command = recipe->recipe.command;
  // Goes two levels up from the script's own folder, so the script must be stored exactly that
  // deep below the project root. It then works from whatever directory it is started in.
  std::string out = script({"#!/bin/sh", "set -e", "", "ROOT_DIR=\"$(cd \"$(dirname \"$0\")/../..\" && pwd)\""});
  // Installation runs only while `node_modules` is missing. The parentheses start a subshell, so
  // its `cd` does not move the script itself, and a failed install stops it before the start
  // command.
  if (const auto& install = recipe->install_command) {
    out += script({"if [ ! -d " + dir + "/node_modules ]; then", "  " + echo("[Halvi] 未发现依赖，先执行: " + *install),
                   "  (cd " + dir + " && " + *install + ") || exit 1", "fi", ""});
  }
  // `exec` replaces the shell with the command, so no line added after it would run on success.
  out += script({"cd " + dir, echo("[Halvi] 启动项目：" + command), "exec " + command});
  return out;
}

std::string build_handoff_check_script(const std::optional<ResolvedProjectStartRecipe>& recipe,
                                       const std::optional<ProjectRuntimeInspection>& inspection) {
  // The start command is only displayed by this script, not run. A missing npm is merely reported;
  // a missing folder ends the script with status 1.
  std::string command = recipe ? recipe->recipe.command : "未识别";
  std::string ports = inspection && !inspection->ports.empty() ? join(port_texts(inspection->ports), ", ") : "未识别";
  return script({
      "#!/bin/sh",
      "set -e",
      "",
      "ROOT_DIR=\"$(cd \"$(dirname \"$0\")/../..\" && pwd)\"",
      "TARGET_DIR=\"$ROOT_DIR\"/" + quoted_label(inspection),
      "",
      "echo \"[Halvi] 启动目录：$TARGET_DIR\"",
      "if [ ! -d \"$TARGET_DIR\" ]; then",
      "  echo \"[Halvi] 启动目录不存在\"",
      "  exit 1",
      "fi",
      "",
      "if [ -f \"$TARGET_DIR/package.json\" ]; then",
      "  echo \"[Halvi] 已检测到 package.json\"",
      "fi",
      "",
      "if command -v npm >/dev/null 2>&1; then",
      "  echo \"[Halvi] npm 可用\"",
      "else",
      "  echo \"[Halvi] npm 不可用，请先安装 Node.js 或补充 PATH\"",
      "fi",
      "",
      echo("[Halvi] 预计启动命令：" + command),
      "echo \"[Halvi] 已登记端口：" + ports + "\"",
  });
}

std::optional<std::string> build_env_example_template(const std::filesystem::path& env_file) {
  // An unreadable file gives no template, while an empty one gives a single line feed.
  auto text = read_utf8_file(env_file);
  if (!text) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& line : parse_env_lines(*text)) {
    // A free-form comment can hold anything, a token included: only key
    // lines and blank lines reach the template.
    if (line.kind == EnvLine::Kind::Comment) continue;
    // The line feed goes before each kept line except the first, so a skipped comment leaves no
    // gap. "A=1", "# note", an empty line and "B=2" become "A=", an empty line and "B=".
    if (!first) out += '\n';
    first = false;
    switch (line.kind) {
      case EnvLine::Kind::Blank:
        break;
      case EnvLine::Kind::Comment:
        break;
      case EnvLine::Kind::CommentedAssignment:
        // This text already ends with "=", whereas the assignment case below holds the bare key
        // and has to add it.
        out += line.text;
        break;
      case EnvLine::Kind::Assignment:
        out += line.text + "=";
        break;
    }
  }
  out += '\n';
  return out;
}

}  // namespace halvi::project
