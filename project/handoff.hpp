#pragma once
// The handoff folder "交付文件": its documents, scripts and template, the
// verdict and what is still missing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "project/inspection.hpp"
#include "project/readme_hints.hpp"
#include "project/runtime_records.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

inline constexpr std::string_view HANDOFF_FOLDER = "交付文件";

struct HandoffVerdict {
  std::vector<std::string> missing_items;
  ProjectHandoffState state = ProjectHandoffState::Ready;
};

HandoffVerdict judge_handoff(const std::filesystem::path& directory,
                             const std::optional<ResolvedProjectStartRecipe>& recipe,
                             const std::optional<ProjectRuntimeInspection>& inspection);

// The head text of a verdict ("可以直接移交", ...).
std::string_view handoff_head_text(ProjectHandoffState state);

// The text of "00-移交总览.md".
std::string build_handoff_summary(const std::filesystem::path& directory, std::string_view head,
                                  const std::optional<ProjectRuntimeInspection>& inspection,
                                  const std::optional<ResolvedProjectStartRecipe>& recipe,
                                  const std::vector<std::string>& missing_items);

// Writes the folder. Nothing inside it is reached through a symbolic link:
// a linked folder is refused and a linked file name is replaced by the file.
// The error is the operating system's description.
Result<ProjectHandoffResult> persist_project_handoff(const std::filesystem::path& directory,
                                                     const std::optional<ResolvedProjectStartRecipe>& recipe,
                                                     const std::optional<ProjectRuntimeInspection>& inspection,
                                                     const std::optional<ReadmeRuntimeHints>& hints);

// Synchronous; the IPC body of "generate_project_handoff".
Result<ProjectHandoffResult> generate_project_handoff(const std::string& directory,
                                                      const std::optional<std::string>& configured_command);

}  // namespace halvi::project
