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

void to_json(Json& j, const SnapshotResult& r) {
  j = Json::object();
  j["commit"] = r.commit;
  j["branch"] = r.branch;
  j["changedFiles"] = r.changed_files;
  j["hadChanges"] = r.had_changes;
  j["artifactPath"] = r.artifact_path;
}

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
  result.exit_status = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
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

// The repository's own configuration may name programs (hooks, a file
// monitor, a signing program); a snapshot runs none of them.
Result<std::string> snapshot_git(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                 const ProcessEnvironment& env) {
  return run_git_with(directory,
                      {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "commit.gpgSign=false"},
                      args, env);
}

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
  // Only "no repository here" gives the empty snapshot, so the probe runs
  // with git's untranslated messages; every other failure is reported.
  auto probe_env = with_variable(with_variable(env, "LC_ALL", "C"), "LANGUAGE", std::nullopt);
  auto prefix = snapshot_git(directory, {"rev-parse", "--show-prefix"}, probe_env);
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

  auto status = snapshot_git(directory, scoped({"status", "--porcelain"}), env);
  if (!status) return fail("git status 失败: " + status.error());
  result.changed_files = count_status_lines(*status);
  result.branch = optional_output(snapshot_git(directory, {"branch", "--show-current"}, env));

  if (result.changed_files > 0) {
    if (auto added = snapshot_git(directory, scoped({"add", "-A"}), env); !added)
      return fail("git add 失败: " + added.error());
    auto identity = snapshot_identity(env);
    auto committed = snapshot_git(directory,
                                  scoped({"-c", "user.name=" + identity, "-c", "user.email=" + identity + "@local",
                                          "commit", "--no-verify", "-m", snapshot_message(project_name)}),
                                  env);
    if (!committed) return fail("git commit 失败: " + committed.error());
  }
  result.commit = optional_output(snapshot_git(directory, {"rev-parse", "HEAD"}, env));
  result.artifact_path = first_build_output(directory);
  result.had_changes = result.changed_files > 0;
  return result;
}

Result<SnapshotResult> snapshot(const std::filesystem::path& directory,
                                const std::optional<std::string>& project_name) {
  return snapshot(directory, project_name, host_environment());
}

}  // namespace halvi::project
