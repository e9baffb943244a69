#include "project/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>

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

std::string os_error(int code) { return std::system_category().message(code); }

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

// Finds a program on PATH the way execvp does, except that empty and
// relative entries are skipped: they would resolve inside the user's
// project, where anyone could have planted a "git".
Result<std::string> find_program(const std::string& name, const ProcessEnvironment& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string search;
  if (auto path = env_value(env, "PATH")) {
    search = *path;
  } else {
    char buf[256];
    std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    search = n > 0 && n <= sizeof buf ? std::string(buf) : "/bin:/usr/bin";
  }
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return fail(os_error(error));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reads both pipes until each reaches its end; git can fill either one.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buf[16 * 1024];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Fd* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (owners[i]->get() < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(owners[i]->get(), buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        owners[i]->reset();
    }
  }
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
  if (argv.empty()) return fail(os_error(EINVAL));
  auto program = TRY(find_program(argv[0], env));

  Fd out_read, out_write, err_read, err_write;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  *out_read.out() = p[0];
  *out_write.out() = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
  *err_read.out() = p[0];
  *err_write.out() = p[1];

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
  // The host may block or ignore signals; the child starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(os_error(rc));

  CapturedOutput result;
  drain(out_read, err_read, result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
