#include "project/snapshot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "base/file_read.hpp"
#include "base/process.hpp"
#include "project/path_compare.hpp"
#include "project/text.hpp"

extern char** environ;

namespace halvi::project {

namespace {

std::optional<std::string> env_value(const ProcessEnvironment& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The same environment with `name` set to `value` (or removed when none).
ProcessEnvironment with_variable(ProcessEnvironment env, std::string_view name, std::optional<std::string> value) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  if (value) env.push_back(std::string(name) + "=" + *value);
  return env;
}

std::string trimmed_text(const std::string& bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); }

// What git reads from the environment to find the repository, its index,
// objects and configuration. Inherited from wherever the host was started
// (a hook, a terminal inside another repository), they would aim the
// snapshot at that repository instead of the project's.
constexpr std::string_view REPOSITORY_VARIABLES[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_NAMESPACE",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_QUARANTINE_PATH",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
};

ProcessEnvironment without_repository_variables(ProcessEnvironment env) {
  for (auto name : REPOSITORY_VARIABLES) env = with_variable(std::move(env), name, std::nullopt);
  return env;
}

}  // namespace

ProcessEnvironment host_environment() {
  ProcessEnvironment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<CapturedOutput> run_captured(const std::filesystem::path& directory, const std::vector<std::string>& argv,
                                    const ProcessEnvironment& env) {
  SpawnOptions options{argv, environment_from_entries(env)};
  options.directory = directory;
  auto done = TRY(run_to_end(std::move(options)));
  CapturedOutput result;
  result.exit_status = from_wait_status(done.status).code.value_or(-1);
  result.out = std::move(done.out);
  result.err = std::move(done.err);
  return result;
}

namespace {

// `options` go before the subcommand and stay out of the error texts.
Result<std::string> run_git_with(const std::filesystem::path& directory, const std::vector<std::string>& options,
                                 const std::vector<std::string>& args, const ProcessEnvironment& env) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto joined = join(args, " ");
  auto ran = run_captured(directory, argv, env);
  if (!ran) return fail(fmt::format("Failed to run git {}: {}", joined, ran.error()));
  auto out = trimmed_text(ran->out);
  if (ran->exit_status == 0) return out;
  auto err = trimmed_text(ran->err);
  if (!err.empty()) return fail(std::move(err));
  if (!out.empty()) return fail(std::move(out));
  return fail(fmt::format("git {} failed", joined));
}

}  // namespace

Result<std::string> run_git(const std::filesystem::path& directory, const std::vector<std::string>& args,
                            const ProcessEnvironment& env) {
  return run_git_with(directory, {}, args, env);
}

Result<std::string> run_git(const std::filesystem::path& directory, const std::vector<std::string>& args) {
  return run_git(directory, args, host_environment());
}

const std::vector<std::string>& build_output_candidates() {
  // The desktop package keeps its native shell's sources in "host".
  static const std::vector<std::string> candidates = {
      "dist",
      "build",
      "out",
      "storybook-static",
      "packages/desktop/host/target/release/bundle/dmg",
      "packages/desktop/host/target/release/bundle/macos",
      "packages/desktop/host/target/universal",
  };
  return candidates;
}

std::string snapshot_identity(const ProcessEnvironment& env) {
  auto user = env_value(env, "USER");
  // git refuses an empty name, so a blank USER gets the fixed one too.
  if (!user || !is_valid_utf8(*user) || trim_unicode(*user).empty()) return "halvi";
  return *user;
}

std::string snapshot_message(const std::optional<std::string>& project_name) {
  std::string name = project_name && is_valid_utf8(*project_name) && !trim_unicode(*project_name).empty()
                         ? *project_name
                         : std::string("项目");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  return fmt::format("存档 {} {}", name, std::string_view(stamp, n));
}

namespace {

std::size_t count_status_lines(std::string_view out) {
  std::size_t count = 0;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode(line).empty()) ++count;
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return count;
}

std::optional<std::string> first_build_output(const std::filesystem::path& directory) {
  for (const auto& candidate : build_output_candidates()) {
    auto path = directory / candidate;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path_text(path);
  }
  return std::nullopt;
}

// Everything a snapshot switches off. git runs programs named in its
// configuration; a project's own configuration (its .git/config, the
// worktree's, and every file they include) is not the user's to trust, so
// each such key the repository sets is overridden with a neutral value. The
// user's global and system settings stay as they are.
struct SwitchedOff {
  std::string_view section;
  bool any_subsection;     // "section.<name>.key" rather than "section.key"
  std::string_view key;    // lowercase; "*" matches any key
  std::string_view value;  // what git is told instead
};

constexpr SwitchedOff SWITCHED_OFF[] = {
    {"filter", true, "clean", ""},
    {"filter", true, "smudge", ""},
    {"filter", true, "process", ""},
    {"filter", true, "required", "false"},
    {"diff", true, "textconv", ""},
    {"diff", true, "command", ""},
    {"diff", false, "external", ""},
    {"merge", true, "driver", ""},
    {"core", false, "pager", "cat"},
    {"pager", false, "*", "false"},
    {"core", false, "editor", ":"},
    {"sequence", false, "editor", ":"},
    {"core", false, "sshcommand", ""},
    {"core", false, "askpass", ""},
    {"core", false, "gitproxy", "none"},
    {"core", false, "alternaterefscommand", ""},
    {"core", false, "fsmonitor", "false"},
    {"core", false, "hookspath", "/dev/null"},
    {"hook", true, "command", ""},
    {"credential", false, "helper", ""},
    {"credential", true, "helper", ""},
    {"gpg", false, "program", ""},
    {"gpg", true, "program", ""},
    {"gpg", true, "defaultkeycommand", ""},
    {"commit", false, "gpgsign", "false"},
    {"tag", false, "gpgsign", "false"},
    {"submodule", true, "update", "none"},
    {"remote", true, "uploadpack", ""},
    {"remote", true, "receivepack", ""},
    {"difftool", true, "cmd", ""},
    {"difftool", true, "path", ""},
    {"mergetool", true, "cmd", ""},
    {"mergetool", true, "path", ""},
    {"gc", false, "auto", "0"},
    {"maintenance", false, "auto", "false"},
};

// Given on every call whatever the configuration says: hooks, the file
// monitor, signing, pager, editors, helpers and background maintenance.
constexpr std::string_view ALWAYS_OFF[] = {
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "commit.gpgSign=false",
    "tag.gpgSign=false",
    "core.pager=cat",
    "core.editor=:",
    "sequence.editor=:",
    "credential.helper=",
    "core.askPass=",
    "core.sshCommand=",
    "gc.auto=0",
    "maintenance.auto=false",
};

// Submodules nested deeper than this are refused rather than followed.
constexpr int MAX_SUBMODULE_DEPTH = 8;

std::optional<std::string_view> switched_off_value(std::string_view name) {
  auto first = name.find('.');
  auto last = name.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto section = name.substr(0, first);
  auto key = name.substr(last + 1);
  bool has_subsection = first != last;
  for (const auto& entry : SWITCHED_OFF)
    if (entry.section == section && entry.any_subsection == has_subsection && (entry.key == "*" || entry.key == key))
      return entry.value;
  return std::nullopt;
}

std::vector<std::string> with_options(std::vector<std::string> options, const std::vector<std::string>& args) {
  options.insert(options.end(), args.begin(), args.end());
  return options;
}

// The "-c" pairs that neutralise what the repository in `directory` (and
// every checked-out submodule below it, whose own git runs inherit these
// settings) configures. A key git's "-c" cannot name is refused.
struct Neutraliser {
  const ProcessEnvironment& env;
  std::vector<std::string> options = {};
  std::string refusal = {};      // the snapshot is refused with this text
  std::string start_error = {};  // git could not be started
  std::string git_error = {};    // git could not read the configuration

  bool add_repository(const std::filesystem::path& directory, int depth) {
    if (depth > MAX_SUBMODULE_DEPTH) {
      refusal = fmt::format("拒绝存档: 子模块嵌套过深 ({})", path_text(directory));
      return false;
    }
    auto listed = run_captured(directory, {"git", "--no-pager", "config", "--list", "--show-scope", "-z"}, env);
    // Without the list the call is not made; it fails as git would fail it.
    if (!listed) {
      start_error = listed.error();
      return false;
    }
    if (listed->exit_status != 0) {
      git_error = trimmed_text(listed->err);
      if (git_error.empty()) git_error = "git config --list failed";
      return false;
    }
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      auto scope_end = rest.find('\0');
      if (scope_end == std::string_view::npos) break;
      auto scope = rest.substr(0, scope_end);
      rest.remove_prefix(scope_end + 1);
      auto entry_end = rest.find('\0');
      auto entry = rest.substr(0, entry_end);
      rest.remove_prefix(entry_end == std::string_view::npos ? rest.size() : entry_end + 1);
      if (scope != "local" && scope != "worktree") continue;
      auto name = entry.substr(0, entry.find('\n'));
      auto value = switched_off_value(name);
      if (!value) continue;
      // "-c" splits at the first '=', so a name holding one cannot be overridden.
      if (name.find('=') != std::string_view::npos) {
        refusal = fmt::format("拒绝存档: 项目的 git 配置 {} 指定了无法停用的程序", utf8_lossy(name));
        return false;
      }
      options.push_back("-c");
      options.push_back(fmt::format("{}={}", name, *value));
      if (starts_with(name, "filter.")) {
        options.push_back("-c");
        options.push_back(std::string(name.substr(0, name.rfind('.'))) + ".required=false");
      }
    }
    // git enters each checked-out submodule with that submodule's own
    // configuration, so theirs are neutralised too.
    auto listing = prefix();
    listing.insert(listing.begin(), "git");
    auto staged = run_captured(directory, with_options(std::move(listing), {"ls-files", "--stage", "-z"}), env);
    if (!staged || staged->exit_status != 0) return true;
    std::string_view entries = staged->out;
    while (!entries.empty()) {
      auto end = entries.find('\0');
      auto line = entries.substr(0, end);
      entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
      auto tab = line.find('\t');
      if (!starts_with(line, "160000 ") || tab == std::string_view::npos) continue;
      // The index is the project's to write: an entry leading out of it is
      // not followed.
      std::filesystem::path relative(std::string(line.substr(tab + 1)));
      if (relative.is_absolute() ||
          std::ranges::any_of(relative, [](const std::filesystem::path& part) { return part == ".."; }))
        continue;
      auto sub = directory / relative;
      struct stat st {};
      if (::lstat((sub / ".git").c_str(), &st) != 0) continue;
      if (!add_repository(sub, depth + 1)) return false;
    }
    return true;
  }

  std::vector<std::string> prefix() const {
    std::vector<std::string> all{"--no-pager"};
    for (auto always : ALWAYS_OFF) {
      all.push_back("-c");
      all.emplace_back(always);
    }
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }
};

// A git call of a snapshot, preceded by a fresh look at what the repository
// configures. A refusal goes to `refused` and nothing is run.
Result<std::string> snapshot_git(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                 const ProcessEnvironment& env, std::optional<std::string>& refused) {
  Neutraliser neutraliser{env};
  if (!neutraliser.add_repository(directory, 0)) {
    if (!neutraliser.start_error.empty())
      return fail(fmt::format("Failed to run git {}: {}", join(args, " "), neutraliser.start_error));
    if (!neutraliser.git_error.empty()) return fail(neutraliser.git_error);
    refused = neutraliser.refusal;
    return fail(neutraliser.refusal);
  }
  return run_git_with(directory, neutraliser.prefix(), args, env);
}

}  // namespace

Result<std::vector<std::string>> snapshot_git_options(const std::filesystem::path& directory,
                                                      const ProcessEnvironment& host_env) {
  auto env = without_repository_variables(host_env);
  Neutraliser neutraliser{env};
  if (neutraliser.add_repository(directory, 0)) return neutraliser.prefix();
  if (!neutraliser.start_error.empty()) return fail(neutraliser.start_error);
  if (!neutraliser.git_error.empty()) return fail(neutraliser.git_error);
  return fail(neutraliser.refusal);
}

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Both canonical.
bool contains(const fs::path& root, const fs::path& path) { return path_below(root, path).has_value(); }

bool is_kind(const fs::path& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A path git wrote into one of its files, relative to `base` unless absolute.
std::optional<fs::path> path_in_file(const fs::path& file, const fs::path& base) {
  auto text = read_file(file, 64 * 1024);
  if (!text) return std::nullopt;
  std::string line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  fs::path path(line);
  return real_path(path.is_absolute() ? path : base / path);
}

struct GitLayout {
  fs::path top;     // the work tree
  fs::path dir;     // this work tree's git directory
  fs::path common;  // where objects and branches live
};

// git's view of the repository at `directory`, every path resolved.
Result<GitLayout> git_layout(const fs::path& directory, const std::vector<std::string>& options,
                             const ProcessEnvironment& env) {
  auto out = run_git_with(
      directory, options,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"}, env);
  if (!out) return fail("拒绝存档: 无法确定项目的 git 目录: " + out.error());
  std::vector<fs::path> lines;
  std::string_view rest = *out;
  while (true) {
    auto end = rest.find('\n');
    auto real = real_path(std::string(rest.substr(0, end)));
    // A path holding a line feed cannot be told apart from two.
    if (!real) return fail("拒绝存档: 无法确定项目的 git 目录");
    lines.push_back(*real);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() != 3) return fail("拒绝存档: 无法确定项目的 git 目录");
  return GitLayout{lines[0], lines[1], lines[2]};
}

// A work tree made by "git worktree add": its ".git" file names a folder
// under the main repository's "worktrees", which names this ".git" back.
bool is_linked_worktree(const GitLayout& git) {
  auto dot_git = git.top / ".git";
  if (!is_kind(dot_git, S_IFREG) || git.dir.parent_path() != git.common / "worktrees") return false;
  auto back = path_in_file(git.dir / "gitdir", git.dir);
  return back && real_path(dot_git) == back;
}

// A checked-out submodule: the repository one folder up records the work
// tree as a submodule and keeps its git directory among its own modules.
bool is_submodule(const GitLayout& git, const std::vector<std::string>& options, const ProcessEnvironment& env) {
  if (!is_kind(git.top / ".git", S_IFREG) || git.dir != git.common) return false;
  auto outer = git_layout(git.top.parent_path(), options, env);
  if (!outer) return false;
  auto modules = outer->dir / "modules";
  auto path = path_below(outer->top, git.top);
  if (!contains(modules, git.dir) || git.dir == modules || !path || path->empty()) return false;
  auto entry =
      run_git_with(outer->top, options, {"--literal-pathspecs", "ls-files", "--stage", "--", path->string()}, env);
  return entry && starts_with(*entry, "160000 ") && entry->ends_with("\t" + path->string());
}

// The reason a snapshot of `project` would reach outside it, or none. git
// takes its work tree from core.worktree and its repository from a ".git"
// file, both the project's to write; either could aim "git add -A" at the
// user's other files or the commit at another repository.
Result<std::optional<std::string>> outside_project(const fs::path& project, const std::vector<std::string>& options,
                                                   const ProcessEnvironment& env) {
  auto real_project = real_path(project);
  if (!real_project) return fail("项目目录不存在");
  auto git = TRY(git_layout(project, options, env));

  std::vector<std::string> get_worktree = {"git"};
  get_worktree.insert(get_worktree.end(), options.begin(), options.end());
  get_worktree.insert(get_worktree.end(), {"config", "--get", "core.worktree"});
  auto configured = TRY(run_captured(project, get_worktree, env));
  if (configured.exit_status == 0) {
    auto value = configured.out;
    if (value.ends_with('\n')) value.pop_back();
    fs::path worktree(value);
    // A submodule's points back at itself; anything else moves the work tree.
    if (real_path(worktree.is_absolute() ? worktree : git.dir / worktree) != real_project)
      return fmt::format("拒绝存档: 项目的 git 配置 core.worktree 指向项目目录之外 ({})", utf8_lossy(value));
  } else if (configured.exit_status != 1) {
    auto err = trimmed_text(configured.err);
    return fail(err.empty() ? std::string("git config --get core.worktree failed") : err);
  }

  if (!contains(git.top, *real_project))
    return fmt::format("拒绝存档: git 工作区 {} 不包含项目目录", path_text(git.top));

  bool own = git.dir == git.common && contains(*real_project, git.dir);
  // The project is a folder of a bigger repository laid out the usual way.
  bool enclosing = git.dir == git.common && git.top != *real_project && is_kind(git.top / ".git", S_IFDIR) &&
                   real_path(git.top / ".git") == git.dir;
  if (!own && !enclosing && !is_linked_worktree(git) && !is_submodule(git, options, env))
    return fmt::format("拒绝存档: 项目的 git 目录 {} 在项目目录之外，且不属于它的工作树或子模块", path_text(git.dir));
  return std::optional<std::string>{};
}

std::optional<std::string> optional_output(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<SnapshotResult> snapshot(const std::filesystem::path& directory, const std::optional<std::string>& project_name,
                                const ProcessEnvironment& host_env) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return fail("项目目录不存在");
  auto env = without_repository_variables(host_env);

  SnapshotResult result;
  std::optional<std::string> refused;
  auto git = [&](const std::vector<std::string>& args, const ProcessEnvironment& call_env) {
    return snapshot_git(directory, args, call_env, refused);
  };
  // Only "no repository here" gives the empty snapshot, so the probe runs
  // with git's untranslated messages; every other failure is reported.
  auto probe_env = with_variable(with_variable(env, "LC_ALL", "C"), "LANGUAGE", std::nullopt);
  auto prefix = git({"rev-parse", "--show-prefix"}, probe_env);
  if (refused) return fail(*refused);
  if (!prefix && starts_with(prefix.error(), "fatal: not a git repository")) {
    result.artifact_path = first_build_output(directory);
    return result;
  }
  // Nothing is counted, staged or committed before the repository is known
  // to keep to the project.
  auto outside = [&]() -> Result<std::optional<std::string>> {
    auto options = TRY(snapshot_git_options(directory, env));
    return outside_project(directory, options, env);
  }();
  if (outside && *outside) return fail(**outside);
  if (!prefix) {
    auto status = git({"status", "--porcelain"}, env);
    if (refused) return fail(*refused);
    return fail("git status 失败: " + (status ? prefix.error() : status.error()));
  }
  if (!outside) return fail(outside.error());
  // Inside an enclosing repository only this directory's own paths are
  // counted, staged and committed.
  std::vector<std::string> scope;
  if (!prefix->empty()) scope = {"--", "."};
  auto scoped = [&](std::vector<std::string> args) {
    args.insert(args.end(), scope.begin(), scope.end());
    return args;
  };

  auto status = git(scoped({"status", "--porcelain"}), env);
  if (refused) return fail(*refused);
  if (!status) return fail("git status 失败: " + status.error());
  result.changed_files = count_status_lines(*status);
  result.branch = optional_output(git({"branch", "--show-current"}, env));
  if (refused) return fail(*refused);

  if (result.changed_files > 0) {
    if (auto added = git(scoped({"add", "-A"}), env); !added)
      return fail(refused ? *refused : "git add 失败: " + added.error());
    auto identity = snapshot_identity(env);
    auto committed = git(scoped({"-c", "user.name=" + identity, "-c", "user.email=" + identity + "@local", "commit",
                                 "--no-verify", "-m", snapshot_message(project_name)}),
                         env);
    if (!committed) return fail(refused ? *refused : "git commit 失败: " + committed.error());
  }
  result.commit = optional_output(git({"rev-parse", "HEAD"}, env));
  if (refused) return fail(*refused);
  result.artifact_path = first_build_output(directory);
  result.had_changes = result.changed_files > 0;
  return result;
}

Result<SnapshotResult> snapshot(const std::filesystem::path& directory,
                                const std::optional<std::string>& project_name) {
  return snapshot(directory, project_name, host_environment());
}

}  // namespace halvi::project
