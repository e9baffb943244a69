#pragma once
// The start and check scripts of the handoff folder and its environment
// template. The scripts are POSIX sh; they find the project two levels
// above their own folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/shell_quote.hpp"
#include "project/inspection.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

std::string build_handoff_start_script(const std::optional<ResolvedProjectStartRecipe>& recipe,
                                       const std::optional<ProjectRuntimeInspection>& inspection);
std::string build_handoff_check_script(const std::optional<ResolvedProjectStartRecipe>& recipe,
                                       const std::optional<ProjectRuntimeInspection>& inspection);

// The names of an environment file with every value dropped; none when the
// file is not a readable UTF-8 regular file.
std::optional<std::string> build_env_example_template(const std::filesystem::path& env_file);

}  // namespace halvi::project
