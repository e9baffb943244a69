#pragma once
// The handoff documents 01 to 04 and 06 and the exports index: fixed
// Chinese templates over what the project's files show. No builder writes
// or fails; a missing value shows its fallback line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/inspection.hpp"
#include "project/readme_hints.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

struct ProjectCodeMap {
  std::vector<std::string> frontend;
  std::vector<std::string> backend;
  std::vector<std::string> docs;

  bool operator==(const ProjectCodeMap&) const = default;
};

// Labels of the names that exist under `directory`, in the given order.
std::vector<std::string> collect_existing_relative_paths(const std::filesystem::path& directory,
                                                         const std::vector<std::string>& names);
ProjectCodeMap collect_project_code_map(const std::filesystem::path& directory,
                                        const std::optional<std::string>& working_directory_label);

using OptionalRecipe = std::optional<ResolvedProjectStartRecipe>;
using OptionalInspection = std::optional<ProjectRuntimeInspection>;
using OptionalHints = std::optional<ReadmeRuntimeHints>;

std::string build_handoff_product_design(const std::filesystem::path& directory, const OptionalRecipe& recipe,
                                         const OptionalInspection& inspection, const OptionalHints& hints);
std::string build_handoff_start_and_env_guide(const std::filesystem::path& directory, const OptionalRecipe& recipe,
                                              const OptionalInspection& inspection);
std::string build_handoff_ports_guide(const std::filesystem::path& directory, const OptionalRecipe& recipe,
                                      const OptionalInspection& inspection, const OptionalHints& hints);
std::string build_handoff_code_structure(const std::filesystem::path& directory, const OptionalInspection& inspection);
std::string build_handoff_missing_guide(const std::vector<std::string>& missing_items);
std::string build_exports_index(const std::filesystem::path& directory, const OptionalInspection& inspection,
                                const OptionalHints& hints);

}  // namespace halvi::project
