#pragma once
// How a user's web project starts: package root, command, strategy, preview
// candidates and install command. Reads files only; never fails.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/readme_hints.hpp"

namespace halvi::project {

struct ProjectStartRecipe {
  std::string command;
  // Where the command came from ("configured", "readme:quick-start" or
  // "package-json:<script>"), then " + " and each further rule that decided
  // ("readme:package-manager:npm", "framework-default:vue-cli",
  // "entry-file:server.js", "config:config/index.js").
  std::string strategy;
  std::vector<std::string> preview_candidates;
  // How many of the last candidates are generic guesses: nothing in the
  // project named their ports.
  std::size_t guessed_candidates = 0;

  bool operator==(const ProjectStartRecipe&) const = default;
};

// The candidates the project itself names (all but the guesses), in order.
std::vector<std::string> expected_candidates(const ProjectStartRecipe& recipe);
bool is_guessed_candidate(const ProjectStartRecipe& recipe, std::size_t index);

struct ResolvedProjectStartRecipe {
  ProjectStartRecipe recipe;
  std::filesystem::path working_directory;  // the package root
  std::optional<std::string> install_command;
  std::vector<std::string> notes = {};  // what the person should know about the choice

  bool operator==(const ResolvedProjectStartRecipe&) const = default;
};

inline constexpr std::string_view STRATEGY_CONFIGURED = "configured";
inline constexpr std::string_view STRATEGY_README = "readme:quick-start";
inline constexpr std::string_view STRATEGY_PACKAGE_JSON_PREFIX = "package-json:";
inline constexpr std::string_view STRATEGY_README_PACKAGE_MANAGER = "readme:package-manager:";
inline constexpr std::string_view STRATEGY_FRAMEWORK_DEFAULT_PREFIX = "framework-default:";
inline constexpr std::string_view STRATEGY_SEPARATOR = " + ";
// The command's own source: the strategy up to the first further rule.
std::string_view strategy_command_source(std::string_view strategy);

std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const std::filesystem::path& project_directory, const std::optional<std::string>& configured_command);
// The same with the README's hints already read, so a caller that needs
// them too reads the README once.
std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const std::filesystem::path& project_directory, const std::optional<std::string>& configured_command,
    const std::optional<ReadmeRuntimeHints>& hints);

// Script names that start a project, in order of preference.
inline constexpr const char* START_SCRIPT_NAMES[] = {"dev", "start", "preview", "serve"};

bool package_json_has_start_script(std::string_view text);

// Whether the host may probe this preview address: http or https on
// the loopback (`is_loopback_host`) or 0.0.0.0.
bool is_loopback_preview_url(std::string_view text);

void collect_startable_package_roots(const std::filesystem::path& root, const std::filesystem::path& directory,
                                     unsigned depth, std::vector<std::filesystem::path>& found);

// Environment values that are port numbers, by lowercased key.
using EnvPorts = std::map<std::string, std::uint16_t>;

// The port of a bundler config section. Comments are skipped before the
// 240-byte window; a value that is an identifier (`port: VITE_PORT`,
// `env.PORT`) is looked up in `env`, and only digits within the value
// itself count, so `port: X, host: '0.0.0.0'` gives no port 0.
std::optional<std::uint16_t> parse_port_property_from_config(std::string_view text, std::string_view section,
                                                             const EnvPorts& env = {});
// The text without JavaScript comments (strings are kept whole).
std::string strip_script_comments(std::string_view text);
// KEY=port lines of an environment file.
EnvPorts parse_env_ports(std::string_view text);

}  // namespace halvi::project
