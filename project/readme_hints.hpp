#pragma once
// Start hints read out of a project's README, and the candidate preview
// addresses of a start command.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace halvi::project {

struct ReadmeRuntimeHints {
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::string> preview_urls;  // raw, any host (the handoff documents show them)
  std::vector<std::uint16_t> ports;
  std::optional<std::string> install_command;
  std::optional<std::string> start_command;
  std::vector<std::string> notes;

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

std::optional<std::uint16_t> parse_port_from_text(std::string_view text);
std::string trim_markdown_url_token(std::string_view token);

using PackageScript = std::pair<std::string, std::string>;  // name, body
// The addresses the framework rules give for a command, its package script
// and the manifest's dependencies (whole names only); no fallback.
std::vector<std::string> framework_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
                                                      const std::optional<PackageScript>& script);
// The command's own port, then the framework rules, else the fallbacks.
std::vector<std::string> infer_preview_candidates(std::string_view command, const std::optional<Json>& manifest,
                                                  const std::optional<PackageScript>& script);

std::vector<std::string> urls_for_port(std::uint16_t port);
std::vector<std::string> fallback_preview_candidates();
// Appends the items the target does not hold yet, in order.
void append_unique(std::vector<std::string>& target, const std::vector<std::string>& items);

inline constexpr std::uint16_t FALLBACK_PREVIEW_PORTS[] = {3000, 5173, 4173, 8080, 8000, 4321};

}  // namespace halvi::project
