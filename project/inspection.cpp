#include "project/inspection.hpp"

#include <algorithm>

#include "base/url.hpp"
#include "project/path_compare.hpp"
#include "project/preview_candidates.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

bool is_generic_port(std::uint16_t port) {
  return std::find(std::begin(FALLBACK_PREVIEW_PORTS), std::end(FALLBACK_PREVIEW_PORTS), port) !=
         std::end(FALLBACK_PREVIEW_PORTS);
}

void push_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

ProjectRuntimeInspection inspect_project_runtime(const fs::path& root, const ResolvedProjectStartRecipe& recipe,
                                                 const std::optional<ReadmeRuntimeHints>& hints) {
  ProjectRuntimeInspection out;
  // Guessed addresses register no port.
  for (const auto& candidate : expected_candidates(recipe.recipe)) {
    auto url = parse_url(candidate);
    if (!url) continue;
    auto port = port_or_default(*url);
    if (!port || std::find(out.ports.begin(), out.ports.end(), *port) != out.ports.end()) continue;
    // A generic port after a known one is a guess: stop there.
    if (!out.ports.empty() && is_generic_port(*port)) break;
    out.ports.push_back(*port);
  }
  if (hints)
    for (auto port : hints->ports)
      if (std::find(out.ports.begin(), out.ports.end(), port) == out.ports.end()) out.ports.push_back(port);

  std::vector<fs::path> dirs = {recipe.working_directory};
  if (!same_path(recipe.working_directory, root)) dirs.push_back(root);
  for (const auto& dir : dirs) {
    for (const char* name : REAL_ENV_FILES)
      if (entry_exists(dir / name)) push_unique(out.env_files, path_label(root, dir / name));
    for (const char* name : ENV_TEMPLATE_FILES)
      if (entry_exists(dir / name)) push_unique(out.env_templates, path_label(root, dir / name));
  }

  out.node_modules_ready = entry_exists(recipe.working_directory / "node_modules");
  std::string summary =
      out.node_modules_ready ? "已检测到 node_modules" : "未发现 node_modules，首次启动前可能需要先安装依赖";
  summary += "；";
  if (!out.env_files.empty())
    summary += "已检测到环境文件 " + join(out.env_files, " / ");
  else if (!out.env_templates.empty())
    summary += "检测到示例环境文件 " + join(out.env_templates, " / ") + "，但还没找到实际环境文件";
  else
    summary += "未发现环境文件，项目可能不需要额外配置";
  if (hints) out.notes = hints->notes;
  out.notes.insert(out.notes.end(), recipe.notes.begin(), recipe.notes.end());
  if (!out.notes.empty()) summary += "；" + join(out.notes, "，");
  out.environment_summary = std::move(summary);
  out.working_directory_label = path_label(root, recipe.working_directory);
  return out;
}

std::string path_label(const fs::path& root, const fs::path& path) {
  auto rest = path_below(root, path);
  if (!rest) return path_text(path);
  if (rest->empty()) return ".";
  std::string text = path_text(*rest);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<std::string> candidate_labels(const ProjectStartRecipe& recipe) {
  std::vector<std::string> out = recipe.preview_candidates;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (is_guessed_candidate(recipe, i)) out[i] += GUESSED_CANDIDATE_MARK;
  return out;
}

std::vector<std::string> bullet_lines(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back("- " + item);
  return out;
}

std::vector<std::string> port_texts(const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> out;
  out.reserve(ports.size());
  for (auto port : ports) out.push_back(std::to_string(port));
  return out;
}

std::vector<std::string> port_bullet_lines(const std::vector<std::uint16_t>& ports) {
  return bullet_lines(port_texts(ports));
}

std::string markdown_list(const std::vector<std::string>& items, std::string_view fallback) {
  if (items.empty()) return "- " + std::string(fallback);
  return join(bullet_lines(items), "\n");
}

std::string format_runtime_message(std::string_view message, const ProjectRuntimeInspection& inspection,
                                   const std::optional<std::string>& guide_path) {
  std::string ports = inspection.ports.empty() ? "端口未识别" : "端口 " + join(port_texts(inspection.ports), ", ");
  std::string out(message);
  out += " · 工作目录 " + inspection.working_directory_label;
  out += " · " + ports;
  out += " · " + inspection.environment_summary;
  out += " · ";
  out += guide_path ? "已生成启动说明" : "启动说明待生成";
  return out;
}

std::string build_startup_guide(const fs::path& root, const ResolvedProjectStartRecipe& recipe,
                                const ProjectRuntimeInspection& inspection) {
  const auto& r = recipe.recipe;
  std::string ports = inspection.ports.empty() ? "未识别到固定端口" : join(port_texts(inspection.ports), ", ");
  std::string candidates = markdown_list(candidate_labels(r), "无");
  const std::string& label = inspection.working_directory_label;
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("# Halvi 项目启动说明");
  line("");
  line("根目录：" + path_text(root));
  line("实际启动目录：" + label);
  line("启动命令：`" + r.command + "`");
  line("启动策略：" + r.strategy);
  line("已登记端口：" + ports);
  line("环境检查：" + inspection.environment_summary);
  line("");
  line("## 推荐启动步骤");
  line("1. 进入 `" + label + "`");
  line("2. 执行 `" + r.command + "`");
  line("3. 打开可用预览地址");
  line("");
  line("## 预览候选地址");
  line(candidates);
  line("");
  line("## 说明");
  line("- 这份文件由 Halvi 自动生成，用于项目启动和后续交接。");
  line("- 如果项目根目录和实际启动目录不同，请以后都以“实际启动目录”为准。");
  return out;
}

}  // namespace halvi::project
