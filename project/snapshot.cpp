#include "project/snapshot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <string_view>

#include "base/process.hpp"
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
      auto sub = directory / std::string(line.substr(tab + 1));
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
                                                      const ProcessEnvironment& env) {
  Neutraliser neutraliser{env};
  if (neutraliser.add_repository(directory, 0)) return neutraliser.prefix();
  if (!neutraliser.start_error.empty()) return fail(neutraliser.start_error);
  if (!neutraliser.git_error.empty()) return fail(neutraliser.git_error);
  return fail(neutraliser.refusal);
}

namespace {

std::optional<std::string> optional_output(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<SnapshotResult> snapshot(const std::filesystem::path& directory, const std::optional<std::string>& project_name,
                                const ProcessEnvironment& env) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return fail("项目目录不存在");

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
  // Inside an enclosing repository only this directory's own paths are
  // counted, staged and committed.
  std::vector<std::string> scope;
  if (prefix && !prefix->empty()) scope = {"--", "."};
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
