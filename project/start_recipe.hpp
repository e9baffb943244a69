#pragma once
// How a user's web project starts: package root, command, strategy, preview
// candidates and install command. Reads files only; never fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvi::project {

struct ProjectStartRecipe {
  std::string command;
  std::string strategy;  // "configured", "readme:quick-start" or "package-json:<script>"
  std::vector<std::string> preview_candidates;

  bool operator==(const ProjectStartRecipe&) const = default;
};

struct ResolvedProjectStartRecipe {
  ProjectStartRecipe recipe;
  std::filesystem::path working_directory;  // the package root
  std::optional<std::string> install_command;

  bool operator==(const ResolvedProjectStartRecipe&) const = default;
};

inline constexpr std::string_view STRATEGY_CONFIGURED = "configured";
inline constexpr std::string_view STRATEGY_README = "readme:quick-start";
inline constexpr std::string_view STRATEGY_PACKAGE_JSON_PREFIX = "package-json:";

std::optional<ResolvedProjectStartRecipe> resolve_project_start_recipe_from_directory(
    const std::filesystem::path& project_directory, const std::optional<std::string>& configured_command);

bool package_json_has_start_script(std::string_view text);

void collect_startable_package_roots(const std::filesystem::path& root, const std::filesystem::path& directory,
                                     unsigned depth, std::vector<std::filesystem::path>& found);

std::optional<std::uint16_t> parse_port_property_from_config(std::string_view text, std::string_view section);

}  // namespace halvi::project
