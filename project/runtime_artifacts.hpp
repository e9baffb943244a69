#pragma once
// The start guide and the registry entry of an inspected project, under
// "project-runtime" in the application's local-data directory.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "project/inspection.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

inline constexpr std::string_view RUNTIME_ARTIFACTS_DIR = "project-runtime";
inline constexpr std::string_view GUIDES_DIR = "guides";
inline constexpr std::string_view REGISTRY_FILE = "registry.json";

// 16 lowercase hex digits of SipHash-1-3 (zero key) over the directory
// text's bytes and 0xFF, then ".md".
std::string guide_file_name(std::string_view directory_text);

// The current local time as RFC 3339 with a numeric offset.
std::string rfc3339_local_now();

// Writes the guide and the registry entry; answers the guide's path.
Result<std::filesystem::path> persist_runtime_artifacts(App& app, const std::string& directory,
                                                        const ResolvedProjectStartRecipe& recipe,
                                                        const ProjectRuntimeInspection& inspection);
// The same under an explicit local-data directory.
Result<std::filesystem::path> persist_runtime_artifacts_in(const std::filesystem::path& local_data_dir,
                                                           const std::string& directory,
                                                           const ResolvedProjectStartRecipe& recipe,
                                                           const ProjectRuntimeInspection& inspection);

}  // namespace halvi::project
