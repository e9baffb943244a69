/*
 * Turns what can be read from the project folder, together with the optional recipe, inspection
 * and hints, into Markdown text. Each builder first gathers its facts through the helpers, then
 * appends lines to a `Lines` buffer and returns the finished string. The name tables below are the
 * only shared data and stay constant, so the builders can be called in any order. Design and
 * structure documents both go through `collect_project_code_map`, so they name the same
 * directories. An absent input leads to a fallback sentence instead of an error.
 */
#include "project/handoff_documents.hpp"

#include "project/database_inventory.hpp"
#include "project/handoff_env.hpp"
#include "project/text.hpp"

namespace halvi::project {

namespace fs = std::filesystem;

namespace {

// Table order is the order in which the labels are printed. Every existing name is kept, so a
// project with both `project/frontend` and `web` lists both. Only existence is tested: a plain
// file called `app` counts too.
const std::vector<std::string> FRONTEND_CANDIDATES = {"project/frontend", "frontend", "web", "client", "app"};
const std::vector<std::string> BACKEND_CANDIDATES = {"project/backend", "backend", "api", "server", "services"};
// The last entry repeats the value of HANDOFF_FOLDER, so the two must change together. Once that
// folder exists it is listed among the documentation directories.
const std::vector<std::string> DOCS_CANDIDATES = {"docs", "doc", "design", "specs", "交付文件"};
const std::vector<std::string> KEY_CONFIG_FILES = {"package.json",
                                                   "project/frontend/package.json",
                                                   "project/backend/package.json",
                                                   "prisma/schema.prisma",
                                                   ".env",
                                                   ".env.example",
                                                   ".nvmrc",
                                                   "docker-compose.yml",
                                                   "docker-compose.yaml",
                                                   "compose.yml",
                                                   "compose.yaml"};
const std::vector<std::string> LOCAL_DATABASE_FILES = {"db.sqlite", "db.sqlite3", "database.sqlite", "database.db",
                                                       "prisma/dev.db"};
constexpr const char* SCHEMA_FILE = "prisma/schema.prisma";
// The order decides which file is named, because `service_notes` stops at the first one that
// mentions a keyword.
constexpr const char* COMPOSE_FILES[] = {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"};
// Must stay in lower case, since the file text is lowered before the search. These are substring
// matches anywhere in the text, comments included.
constexpr const char* COMPOSE_KEYWORDS[] = {"postgres", "mysql", "mariadb", "redis"};

// Builds a document line by line, each ended by a line feed.
class Lines {
 public:
  // Returns the buffer itself so that calls chain: `doc("# T")("")` gives a heading and a blank
  // line. The argument may already hold several lines, as joined lists do; just one line feed is
  // added after it.
  Lines& operator()(std::string_view line) {
    text_ += line;
    text_ += '\n';
    return *this;
  }
  // Moves the text out, so this has to be the last call on a buffer.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string joined_or(const std::vector<std::string>& items, std::string_view separator, std::string_view fallback) {
  return items.empty() ? std::string(fallback) : join(items, separator);
}

// The fallback is inserted as it stands and must bring its own "- ", unlike the fallback of
// `markdown_list`, which callers pass without a bullet.
std::string bullets_or(const std::vector<std::string>& lines, std::string_view fallback_line) {
  return lines.empty() ? std::string(fallback_line) : join(lines, "\n");
}

// The last component of the directory, as the user sees it: trailing
// separators and "." components do not count; a root or ".." gives none.
std::optional<std::string> directory_name(const fs::path& directory) {
  // Iterating over "shop/" yields "shop" and then an empty component. Skipping the empty one keeps
  // "shop" as the last real name.
  std::optional<fs::path> last;
  for (const auto& part : directory) {
    if (part.empty() || part == "." || part == "/") continue;
    last = part;
  }
  // A path ending in ".." is not resolved, so it has no name to show. A name that is not valid
  // UTF-8 is dropped as well, because it would end up inside the document.
  if (!last || *last == ".." || !is_valid_utf8(last->native())) return std::nullopt;
  return last->string();
}

struct ReadmeIntro {
  std::string name;
  std::string summary;
};

// One pass looks for the first heading and the first ordinary line independently, so an
// introduction placed before the heading is still found. Without a readable README both stay unset
// and the fallbacks apply.
ReadmeIntro readme_intro(const fs::path& directory) {
  std::optional<std::string> name, summary;
  std::optional<std::string> text;
  if (auto path = readme_path(directory)) text = read_project_file(directory, *path);
  if (text) {
    for (std::string_view raw : split_text_lines(*text)) {
      std::string_view line = trim_unicode(raw);
      if (line.empty()) continue;
      if (!name) {
        // A heading of any level gives the name. A bare "###" sets an empty name, which still
        // counts as found, so the directory name is not used then.
        if (line.starts_with("#")) {
          while (line.starts_with("#")) line.remove_prefix(1);
          name = std::string(trim_unicode(line));
          // The marks have been stripped from `line` by now. Without this jump "# Shop" would go
          // on as "Shop" and be taken for the summary too.
          continue;
        }
      }
      // The fence marker is skipped but not the lines inside the fence: after "```bash", a line
      // "npm install" can become the summary. The list test needs the blank after the dash, so
      // "---" is accepted as text.
      if (!summary && !line.starts_with("#") && !line.starts_with("```") && !line.starts_with("- "))
        summary = std::string(line);
      if (name && summary) break;
    }
  }
  return {name ? *name : directory_name(directory).value_or("当前项目"),
          summary ? *summary : "README 里暂时没有一句话简介，建议后续补一句“这个项目是做什么的”"};
}

std::optional<std::string> label_of(const OptionalInspection& inspection) {
  if (!inspection) return std::nullopt;
  return inspection->working_directory_label;
}

std::string product_form(const ProjectCodeMap& map) {
  // Both sides are tested first, so reaching one of the single-side branches below means that the
  // other list is empty. The documentation directories play no part.
  if (!map.frontend.empty() && !map.backend.empty())
    return "这是一个前后端分离项目，建议同事按“前端 → 后端 → 依赖服务”的顺序理解和接手。";
  if (!map.frontend.empty()) return "这是一个以前端/演示为主的项目，当前重点是先把预览入口跑起来。";
  if (!map.backend.empty()) return "这是一个以后端服务为主的项目，接手时重点确认接口入口和依赖服务。";
  return "当前项目结构还不够明确，建议先人工补一段项目介绍。";
}

// Returns the keys of the first file that has some, without merging files. If `.env` holds only
// comments and `web/.env` defines A and B, the result is A and B. A file that cannot be read is
// passed over in the same way.
std::vector<std::string> environment_keys(const fs::path& directory, const ProjectRuntimeInspection& inspection) {
  for (const auto& file : inspection.env_files) {
    auto text = read_project_file(directory, directory / file);
    if (!text) continue;
    auto keys = collect_env_keys(*text);
    if (!keys.empty()) return keys;
  }
  return {};
}

std::vector<std::string> service_notes(const fs::path& directory, const OptionalHints& hints) {
  // A README statement outranks the files: it returns before any lookup, so even an existing
  // `db.sqlite` is not mentioned.
  if (hints)
    for (const auto& note : hints->notes)
      if (contains(note, "数据库未启用")) return {"README 标记数据库未启用，当前交付包不包含数据库初始化步骤"};
  std::vector<std::string> notes;
  for (const auto& label : collect_existing_relative_paths(directory, LOCAL_DATABASE_FILES))
    notes.push_back("检测到本地数据库文件：" + label);
  if (entry_exists(directory / SCHEMA_FILE))
    notes.push_back("检测到 Prisma schema，接手同事可能需要执行数据库初始化或迁移");
  // At most one compose file is reported. A file without a keyword does not end the search; the
  // first hit does.
  for (const char* name : COMPOSE_FILES) {
    auto text = read_project_file(directory, directory / name);
    if (!text) continue;
    auto lowered = unicode_lower(*text);
    bool hit = false;
    for (const char* word : COMPOSE_KEYWORDS) hit = hit || contains(lowered, word);
    if (hit) {
      notes.push_back(std::string("检测到 ") + name + "，项目可能依赖容器化数据库或缓存服务");
      break;
    }
  }
  // Keeps the result from being empty. The ports guide relies on this and joins the notes without
  // a fallback.
  if (notes.empty()) notes.push_back("未识别到明确的数据库初始化线索，请人工确认是否存在数据库依赖");
  return notes;
}

}  // namespace

std::vector<std::string> collect_existing_relative_paths(const fs::path& directory,
                                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names)
    if (entry_exists(directory / name)) out.push_back(path_label(directory, directory / name));
  return out;
}

ProjectCodeMap collect_project_code_map(const fs::path& directory,
                                        const std::optional<std::string>& working_directory_label) {
  ProjectCodeMap map{collect_existing_relative_paths(directory, FRONTEND_CANDIDATES),
                     collect_existing_relative_paths(directory, BACKEND_CANDIDATES),
                     collect_existing_relative_paths(directory, DOCS_CANDIDATES)};
  // The label only fills a gap: "portal" is used when no frontend candidate exists and is ignored
  // when `web` does. "." is left out because it would name the project folder itself.
  if (working_directory_label && map.frontend.empty() && *working_directory_label != ".")
    map.frontend = {*working_directory_label};
  return map;
}

std::string build_handoff_product_design(const fs::path& directory, const OptionalRecipe& recipe,
                                         const OptionalInspection& inspection, const OptionalHints& hints) {
  auto intro = readme_intro(directory);
  auto map = collect_project_code_map(directory, label_of(inspection));
  Lines doc;
  doc("# 产品设计")("")("## 项目名称")(intro.name)("");
  doc("## 项目一句话说明")(intro.summary)("");
  doc("## 当前产品形态")(product_form(map))("");
  doc("## 当前已实现范围");
  doc("- 前端目录：" + joined_or(map.frontend, " / ", "未识别"));
  doc("- 后端目录：" + joined_or(map.backend, " / ", "未识别"));
  doc("- 预览入口：");
  doc(markdown_list(recipe ? candidate_labels(recipe->recipe) : std::vector<std::string>{}, "暂未识别到明确预览地址"));
  doc("");
  doc("## README 里已经明确说明的事项");
  doc(markdown_list(hints ? hints->notes : std::vector<std::string>{}, "README 里没有额外的接手提示"));
  return doc.take();
}

std::string build_handoff_start_and_env_guide(const fs::path& directory, const OptionalRecipe& recipe,
                                              const OptionalInspection& inspection) {
  // Both the startup guide and the environment lists need the inspection, so without it the
  // document ends here, even if a recipe is present.
  if (!inspection) return Lines()("# 启动与环境")("")("当前还没有识别到启动目录，暂时无法整理启动与环境说明。").take();
  std::string out =
      recipe ? build_startup_guide(directory, *recipe, *inspection)
             : Lines()("# 启动说明")("")("当前还没有识别到可直接启动的命令，请先补充 README 或项目配置。").take();
  Lines doc;
  // The fallback text above ends with a line feed, so this empty line becomes the blank line
  // before the next heading.
  doc("")("## 环境变量说明")("");
  doc("### 实际环境文件")(markdown_list(inspection->env_files, "未发现实际环境文件"))("");
  doc("### 模板环境文件")(markdown_list(inspection->env_templates, "未发现模板环境文件"))("");
  doc("### 已识别环境变量键名");
  doc(bullets_or(bullet_lines(environment_keys(directory, *inspection)), "- 暂未提取到环境变量键名"));
  return out + doc.take();
}

std::string build_handoff_ports_guide(const fs::path& directory, const OptionalRecipe& recipe,
                                      const OptionalInspection& inspection, const OptionalHints& hints) {
  Lines doc;
  doc("# 端口与服务")("")("## 已登记端口");
  doc(bullets_or(inspection ? port_bullet_lines(inspection->ports) : std::vector<std::string>{}, "- 未识别到固定端口"));
  doc("")("## 预览入口候选");
  doc(bullets_or(recipe ? bullet_lines(candidate_labels(recipe->recipe)) : std::vector<std::string>{},
                 "- 未识别到预览入口"));
  doc("")("## 服务与依赖说明");
  doc(join(bullet_lines(service_notes(directory, hints)), "\n"));
  return doc.take();
}

std::string build_handoff_code_structure(const fs::path& directory, const OptionalInspection& inspection) {
  auto map = collect_project_code_map(directory, label_of(inspection));
  Lines doc;
  doc("# 代码结构")("");
  doc("> 源代码不重复复制进 `交付文件/`，请直接把整个项目目录交给同事，这份文件只负责告诉对方该从哪里开始看。")("");
  doc("## 前端相关目录")(markdown_list(map.frontend, "未识别到独立前端目录"))("");
  doc("## 后端相关目录")(markdown_list(map.backend, "未识别到独立后端目录"))("");
  doc("## 文档与设计目录")(markdown_list(map.docs, "未识别到独立文档目录"))("");
  // Lists names only. `.env` can appear here, but its content is not read for this document.
  doc("## 关键配置文件")(
      markdown_list(collect_existing_relative_paths(directory, KEY_CONFIG_FILES), "未识别到关键配置文件"));
  return doc.take();
}

std::string build_handoff_missing_guide(const std::vector<std::string>& missing_items) {
  Lines doc;
  doc("# 待完善项")("");
  doc(markdown_list(missing_items, "当前没有必须补充的项目，可以直接把项目目录和交付文件夹一起交给同事。"));
  return doc.take();
}

std::string build_exports_index(const fs::path& directory, const OptionalInspection& inspection,
                                const OptionalHints& hints) {
  // Only the evidence file list of the inventory is used. The index names those files and copies
  // none of them.
  auto inventory = scan_database_inventory(directory, inspection, hints);
  Lines doc;
  doc("# 导出与索引说明")("");
  doc("`交付文件/exports/` "
      "默认不复制整份源代码，只列出已经识别到的可交接导出物或关键索引，避免和项目根目录里的真实文件重复。")("");
  doc("## 当前已纳入交付索引的文件");
  doc(markdown_list(inventory.evidence_files, "当前没有识别到额外导出物，说明主要还是直接交整个项目目录"))("");
  doc("## 建议人工确认后再交接的内容");
  doc("- 真实数据库数据是否允许直接交接");
  doc("- 第三方服务密钥是否需要线下交接");
  doc("- 是否需要补充测试账号、测试数据或初始化脚本");
  return doc.take();
}

}  // namespace halvi::project
