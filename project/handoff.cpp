/*
 * Judges whether a project is ready to be handed over and writes a folder of documents and scripts
 * for the colleague who takes it on. generate_project_handoff collects the README hints, the start
 * recipe and the inspection, and persist_project_handoff turns them into a verdict and then into
 * files. Writing goes through open directory handles, and a file reaches its final name only by a
 * rename once it is complete. The first failed write ends the run, and files already replaced stay
 * as they are.
 */
#include "project/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fd.hpp"
#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "project/database_inventory.hpp"
#include "project/handoff_documents.hpp"
#include "project/handoff_scripts.hpp"
#include "project/path_compare.hpp"
#include "project/text.hpp"

namespace halvi::project {

namespace fs = std::filesystem;

namespace {

// Set with fchmod, so the umask does not reduce it, and a rerun restores the execute bits if they
// were removed.
constexpr mode_t SCRIPT_MODE = 0755;

// Takes the code as an argument so that a caller can save errno before its cleanup calls overwrite
// it.
std::unexpected<std::string> os_failure(int code) { return fail(os_error(code)); }

// A directory held open, so that every name below it is resolved inside it.
using DirFd = UniqueFd;

Result<DirFd> open_directory(const fs::path& path) {
  // No O_NOFOLLOW here: the project directory itself may be reached through a link, unlike the
  // folders below it.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  return DirFd(fd);
}

// Creates the folder when missing and opens it; a symbolic link in its
// place is refused (ELOOP), never followed.
Result<DirFd> ensure_folder(const DirFd& parent, const std::string& name) {
  // EEXIST says only that the name is taken, not by what. The openat below decides: an existing
  // directory opens, a regular file fails.
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  return DirFd(fd);
}

// A fresh name beside the target; O_EXCL refuses anything already there.
Result<std::string> temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  auto id = TRY(random_hex(8));
  // The pid separates processes, the counter separates calls within one process, and the random
  // part avoids a file left by an earlier process with the same pid. For README.md the name starts
  // with ".README.md.halvi-".
  return "." + name + ".halvi-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + id;
}

// Replaces the whole file: written beside it and renamed over the name, so
// a link, FIFO or device planted at the name is replaced, never written
// through. An existing regular file keeps its permission bits unless
// `mode` is given.
Result<void> replace_file(const DirFd& dir, const std::string& name, std::string_view content,
                          std::optional<mode_t> mode = std::nullopt) {
  struct stat st {};
  // A failed lookup is not an error, since the file usually does not exist on the first run. The
  // mode then stays unset and a new file gets 0666 less the umask, whereas an existing 0640 file
  // stays 0640.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Refused before anything is written; the rename could not replace a directory with a file
    // anyway.
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!mode && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  std::string temp = TRY(temp_name(name));
  UniqueFd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return os_failure(errno);
  // The cause arrives as finished text, so closing and unlinking cannot change the errno it was
  // made from.
  auto abandon = [&](std::string cause) {
    fd.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(std::move(cause));
  };
  if (auto w = write_all(fd.get(), content); !w) return abandon(w.error());
  // Done before the rename, so the file never shows up under its final name with the wrong
  // permissions.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return abandon(errno_text());
  // Closed by hand because close can report a delayed write error, which a destructor would lose.
  // release gives up ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) {
    int code = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return os_failure(code);
  }
  // Both names are in the same directory, so the switch is atomic: a reader sees the old file or
  // the new one, never half of one.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    int code = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return os_failure(code);
  }
  return {};
}

}  // namespace

std::string_view handoff_head_text(ProjectHandoffState state) {
  switch (state) {
    case ProjectHandoffState::Ready:
      return "可以直接移交";
    case ProjectHandoffState::NeedsAttention:
      return "补充以下项目后更适合移交";
    case ProjectHandoffState::Blocked:
      return "暂不建议直接移交";
  }
  return "";
}

HandoffVerdict judge_handoff(const fs::path& directory, const std::optional<ResolvedProjectStartRecipe>& recipe,
                             const std::optional<ProjectRuntimeInspection>& inspection) {
  HandoffVerdict verdict;
  auto& items = verdict.missing_items;
  if (!readme_path(directory)) items.push_back("缺少 README，请补一份项目用途和快速开始说明");
  // The only way to Blocked. Returning here also protects the checks below, which dereference both
  // values; an item about the README may already be in the list.
  if (!recipe || !inspection) {
    items.push_back("未识别到启动命令，请在 README 或项目配置里写清启动方式");
    verdict.state = ProjectHandoffState::Blocked;
    return verdict;
  }
  if (inspection->ports.empty()) items.push_back("未识别到固定端口，建议在 README 中补充访问地址或端口说明");
  if (!inspection->node_modules_ready) items.push_back("当前项目依赖尚未安装完成，建议在移交前至少完整启动验证一次");
  // Only a mismatch is reported: a template without an environment file, or the reverse. With both
  // or neither, nothing is added.
  if (inspection->env_files.empty() && !inspection->env_templates.empty())
    items.push_back("检测到环境变量模板，但还没有实际环境文件，请确认同事拿到后如何配置");
  else if (!inspection->env_files.empty() && inspection->env_templates.empty())
    items.push_back("建议补一个脱敏的环境变量模板，方便同事快速配置");
  // Guessed addresses are no preview the project names.
  if (expected_candidates(recipe->recipe).empty()) items.push_back("未识别到可直接打开的演示入口，请补充预览地址说明");
  verdict.state = items.empty() ? ProjectHandoffState::Ready : ProjectHandoffState::NeedsAttention;
  return verdict;
}

std::string build_handoff_summary(const fs::path& directory, std::string_view head,
                                  const std::optional<ProjectRuntimeInspection>& inspection,
                                  const std::optional<ResolvedProjectStartRecipe>& recipe,
                                  const std::vector<std::string>& missing_items) {
  // Guessed addresses are included here, while judge_handoff counts only expected ones, so a
  // summary can show addresses and still ask for a preview entry.
  std::string preview =
      recipe && !recipe->recipe.preview_candidates.empty() ? join(candidate_labels(recipe->recipe), " / ") : "未识别";
  std::string ports = inspection && !inspection->ports.empty() ? join(port_texts(inspection->ports), ", ") : "未识别";
  std::string missing = missing_items.empty() ? "- 当前没有必须补充的阻塞项" : join(bullet_lines(missing_items), "\n");
  std::string out;
  // A braced list in a range-for needs a single element type, hence the explicit std::string
  // around literals. The missing element may itself span several lines.
  for (const std::string& line : {
           std::string("# Halvi 项目移交总览"),
           std::string(),
           "项目根目录：" + path_text(directory),
           "当前判断：" + std::string(head),
           "实际启动目录：" + (inspection ? inspection->working_directory_label : std::string(".")),
           "启动命令：`" + (recipe ? recipe->recipe.command : std::string("未识别")) + "`",
           "预览入口：" + preview,
           "已登记端口：" + ports,
           std::string(),
           std::string("## 建议你交给同事时这样说"),
           std::string("把整个项目目录连同 `交付文件/` 一起拷给同事，先看 `02-启动与环境.md`，再按 "
                       "`scripts/halvi-start.sh` 或启动命令运行。"),
           std::string(),
           std::string("## 交付文件夹里重点看哪些"),
           std::string("- `00-移交总览.md`：先看能不能直接交、还缺什么"),
           std::string("- `01-产品设计.md`：快速理解项目做什么、做到哪一步"),
           std::string("- `02-启动与环境.md`：安装依赖、配置环境、启动项目"),
           std::string("- `05-数据库交付.md`：数据库、缓存、向量库、本地配置的交接方式"),
           std::string(),
           std::string("## 当前还需要完善"),
           missing,
       }) {
    out += line;
    out += '\n';
  }
  return out;
}

Result<ProjectHandoffResult> persist_project_handoff(const fs::path& directory,
                                                     const std::optional<ResolvedProjectStartRecipe>& recipe,
                                                     const std::optional<ProjectRuntimeInspection>& inspection,
                                                     const std::optional<ReadmeRuntimeHints>& hints) {
  const std::string folder_name(HANDOFF_FOLDER);
  // All four directories are opened before the first document is written, so a folder that is
  // refused stops the run before any file is replaced.
  auto project = TRY(open_directory(directory));
  auto folder = TRY(ensure_folder(project, folder_name));
  auto scripts = TRY(ensure_folder(folder, "scripts"));
  auto exports = TRY(ensure_folder(folder, "exports"));

  auto verdict = judge_handoff(directory, recipe, inspection);
  const fs::path folder_path = directory / folder_name;

  ProjectHandoffResult result;
  // Only the last part of relative is used for writing, so dir must be the handle of its parent
  // folder: "scripts/halvi-start.sh" goes with scripts. The path is recorded after the write
  // succeeds, so created_files lists no failed file.
  auto write = [&](const DirFd& dir, const fs::path& relative, std::string_view content,
                   std::optional<mode_t> mode = std::nullopt) -> Result<void> {
    TRY(replace_file(dir, relative.filename().string(), content, mode));
    result.created_files.push_back(path_text(folder_path / relative));
    return {};
  };

  TRY(write(
      folder, "00-移交总览.md",
      build_handoff_summary(directory, handoff_head_text(verdict.state), inspection, recipe, verdict.missing_items)));
  TRY(write(folder, "01-产品设计.md", build_handoff_product_design(directory, recipe, inspection, hints)));
  TRY(write(folder, "02-启动与环境.md", build_handoff_start_and_env_guide(directory, recipe, inspection)));
  TRY(write(folder, "03-端口与服务.md", build_handoff_ports_guide(directory, recipe, inspection, hints)));
  TRY(write(folder, "04-代码结构.md", build_handoff_code_structure(directory, inspection)));
  TRY(write(folder, "05-数据库交付.md", build_handoff_database_guide(directory, inspection, hints)));
  TRY(write(folder, "06-待完善项.md", build_handoff_missing_guide(verdict.missing_items)));
  TRY(write(exports, "exports/README.md", build_exports_index(directory, inspection, hints)));
  TRY(write(scripts, "scripts/halvi-start.sh", build_handoff_start_script(recipe, inspection), SCRIPT_MODE));
  TRY(write(scripts, "scripts/halvi-check.sh", build_handoff_check_script(recipe, inspection), SCRIPT_MODE));

  // Only the first environment file is used, and only when the project has no template. The path
  // check keeps a link that leads out of the project from being read. If no template can be built,
  // the step is skipped without an error, and the item in missing_items stays either way.
  if (inspection && inspection->env_templates.empty() && !inspection->env_files.empty())
    if (auto env_file = directory / inspection->env_files.front(); path_resolves_inside(directory, env_file))
      if (auto text = build_env_example_template(env_file)) TRY(write(folder, ".env.example", *text));

  result.directory = path_text(directory);
  result.handoff_folder = path_text(folder_path);
  result.summary_path = path_text(folder_path / "00-移交总览.md");
  result.missing_items = verdict.missing_items;
  result.message =
      verdict.missing_items.empty()
          ? "交付文件夹已生成，当前项目可以直接交给同事继续接手。"
          : "交付文件夹已生成，还需要补 " + std::to_string(verdict.missing_items.size()) + " 项内容后更适合交给同事。";
  result.state = verdict.state;
  return result;
}

Result<ProjectHandoffResult> generate_project_handoff(const std::string& directory,
                                                      const std::optional<std::string>& configured_command) {
  const fs::path dir(directory);
  struct stat st {};
  // Tests existence only; a path to a regular file passes here and fails later, when it is opened
  // as a directory.
  if (::stat(dir.c_str(), &st) != 0) return fail("项目目录不存在，暂时无法整理交付文件");
  auto hints = extract_readme_runtime_hints(dir);
  auto recipe = resolve_project_start_recipe_from_directory(dir, configured_command, hints);
  std::optional<ProjectRuntimeInspection> inspection;
  // Without a recipe the inspection stays empty, the verdict is Blocked, and the folder is still
  // written, so the colleague can read what is lacking.
  if (recipe) inspection = inspect_project_runtime(dir, *recipe, hints);
  auto result = persist_project_handoff(dir, recipe, inspection, hints);
  if (!result) return fail("生成交付文件失败：" + result.error());
  // Gives the caller back its own spelling of the path in place of the converted text.
  result->directory = directory;
  return result;
}

}  // namespace halvi::project
