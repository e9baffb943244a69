#pragma once
// Start hints read out of a project's README.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvi::project {

struct ReadmeRuntimeHints {
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::string> preview_urls;  // raw, any host (the handoff documents show them)
  std::vector<std::uint16_t> ports;
  std::optional<std::string> install_command;
  std::optional<std::string> start_command;
  std::vector<std::string> notes;
  // Package scripts the quick-start block runs (`npm start`, `pnpm dev`,
  // `yarn run x`), by name, in order; whether they exist is the caller's to check.
  std::vector<std::string> quick_start_scripts;
  // The package manager the README's commands use first (npm, pnpm, yarn,
  // bun), in code blocks or code spans; a global tool install does not count.
  std::optional<std::string> package_manager;

  bool empty() const;
  bool operator==(const ReadmeRuntimeHints&) const = default;
};

// The first of README.md, Readme.md, readme.md that exists in the directory.
std::optional<std::filesystem::path> readme_path(const std::filesystem::path& directory);

std::optional<ReadmeRuntimeHints> extract_readme_runtime_hints(const std::filesystem::path& project_directory);
// The same over README text already read (tests and callers that hold it).
std::optional<ReadmeRuntimeHints> parse_readme_runtime_hints(std::string_view text,
                                                             const std::filesystem::path& project_directory);

// A README line is only ever run when it is a plain package-manager call:
// an optional "$ " or "> " prompt, then npm/pnpm/bun/yarn with `install`,
// `run <script>` or (yarn) `<script>`, every word of [A-Za-z0-9@+=:,./_-]
// and none starting with "=". Answers the line without its prompt.
std::optional<std::string> checked_readme_command(std::string_view trimmed_line);
// A README line that installs the project's own dependencies and nothing
// else: `{npm,pnpm} install|i|ci`, `yarn` alone or with `install`, `bun
// install`, options allowed but never -g/--global nor a package name.
std::optional<std::string> checked_readme_install(std::string_view trimmed_line);

// The package script a README line runs: `npm start`, `npm run x`,
// `pnpm x`, `yarn x`, `bun run x` (each optionally with "run"), after an
// optional prompt. Only plain script names count.
std::optional<std::string> readme_script_name(std::string_view trimmed_line);

std::string trim_markdown_url_token(std::string_view token);

}  // namespace halvi::project
