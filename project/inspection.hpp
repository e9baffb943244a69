#pragma once
// What a project needs to start (working directory, ports, environment
// files, installed dependencies) and the text builders the runtime messages,
// the start guide and the handoff documents share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/readme_hints.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

struct ProjectRuntimeInspection {
  std::string working_directory_label;
  std::vector<std::uint16_t> ports;
  std::string environment_summary;
  std::vector<std::string> env_files;
  std::vector<std::string> env_templates;
  std::vector<std::string> notes;
  bool node_modules_ready = false;

  bool operator==(const ProjectRuntimeInspection&) const = default;
};

inline constexpr const char* REAL_ENV_FILES[] = {".env", ".env.local", ".env.development", ".env.production"};
inline constexpr const char* ENV_TEMPLATE_FILES[] = {".env.example", ".env.template", ".env.sample"};

ProjectRuntimeInspection inspect_project_runtime(const std::filesystem::path& root,
                                                 const ResolvedProjectStartRecipe& recipe,
                                                 const std::optional<ReadmeRuntimeHints>& hints);

// `path` relative to `root` ("." for the root itself, "/" for separators);
// the whole path as text when it is not under the root.
std::string path_label(const std::filesystem::path& root, const std::filesystem::path& path);
// "- item" lines joined by line feeds; "- {fallback}" for no items.
std::string markdown_list(const std::vector<std::string>& items, std::string_view fallback);
// The recipe's candidates as documents show them: a guess carries a mark.
inline constexpr std::string_view GUESSED_CANDIDATE_MARK = "（推测）";
std::vector<std::string> candidate_labels(const ProjectStartRecipe& recipe);
std::vector<std::string> bullet_lines(const std::vector<std::string>& items);
std::vector<std::string> port_texts(const std::vector<std::uint16_t>& ports);
std::vector<std::string> port_bullet_lines(const std::vector<std::uint16_t>& ports);

// The message, then " · 工作目录 …", the ports, the summary and the guide note.
std::string format_runtime_message(std::string_view message, const ProjectRuntimeInspection& inspection,
                                   const std::optional<std::string>& guide_path);

std::string build_startup_guide(const std::filesystem::path& root, const ResolvedProjectStartRecipe& recipe,
                                const ProjectRuntimeInspection& inspection);

}  // namespace halvi::project
