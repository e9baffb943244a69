/*
 * Installs the shipped sidecar as the user's command-line program and replaces an installed copy
 * that is older than the application. Installing writes the embedded script to a temporary file,
 * runs it with the sidecar's path and removes it. Syncing runs the installed copy with --version,
 * compares the answer with the application's version and installs only when the copy is behind.
 * The overloads taking LaunchOptions find the sidecar and environment and pass them on, and
 * spawn_cli_sync_task runs that form in the background.
 */
#include "sidecar/cli_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "config/app_identity.hpp"
#include "platform/log.hpp"
#include "sidecar/semver.hpp"

namespace fs = std::filesystem;

namespace halvi::sidecar {

namespace {
constexpr const char* CLI_TARGET = "halvi_lib::cli";

// The environment given in the options wins over the one of this process.
EnvMap env_of(const LaunchOptions& options) { return options.host_env ? *options.host_env : current_environment(); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Writes the installer to a new file of its own in the temporary directory.
Result<fs::path> write_script(const EnvMap& env) {
  // An unset and an empty TMPDIR both lead to /tmp. mkostemps then replaces the six X characters
  // in place, so tmpl holds the real path afterwards; the 3 is the length of the ".sh" suffix it
  // must leave alone.
  auto tmp = env.find("TMPDIR");
  std::string tmpl =
      (fs::path(tmp != env.end() && !tmp->second.empty() ? tmp->second : "/tmp") / "halvi-installXXXXXX.sh").string();
  // Close-on-exec from the start: the probe shells and the sidecar are
  // spawned meanwhile, and a child holding it open for writing would make
  // running it fail with "Text file busy".
  UniqueFd fd(::mkostemps(tmpl.data(), 3, O_CLOEXEC));
  if (!fd) return fail("Failed to write install script: " + errno_text());
  std::string_view text(INSTALL_SCRIPT);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    // write may take only part of the text or be interrupted by a signal, so the loop goes on with
    // what is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved first, because closing and unlinking can both overwrite errno.
      std::string cause = errno_text();
      fd.reset();
      ::unlink(tmpl.c_str());
      return fail("Failed to write install script: " + cause);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // mkostemps creates the file with mode 0600, which can't be executed.
  if (::fchmod(fd.get(), 0755) != 0) {
    std::string cause = errno_text();
    fd.reset();
    ::unlink(tmpl.c_str());
    return fail("Failed to set script permissions: " + cause);
  }
  // The script must be closed before its path is returned: Linux refuses to run a file that is
  // still open for writing, in this process too.
  fd.reset();
  return fs::path(tmpl);
}
}  // namespace

std::optional<fs::path> get_cli_install_path(const EnvMap& env) {
  auto home = env.find("HOME");
  // A HOME that isn't valid UTF-8 counts as none, since the lossy conversion would change it and
  // the path reported would name another place.
  if (home == env.end() || home->second.empty() || utf8_lossy(home->second) != home->second) return std::nullopt;
  return fs::path(home->second) / ".halvi/bin" / "halvi";
}

Result<std::string> install_cli(const fs::path& sidecar, const EnvMap& env) {
  if (!path_exists(sidecar)) return fail("Sidecar binary not found");
  auto script = TRY(write_script(env));
  auto run = run_to_end({{script.string(), "--binary", sidecar.string()}, env});
  ::unlink(script.c_str());
  // A script that could not be run and one that ran and failed are told apart; the second carries
  // what it wrote to standard error.
  if (!run) return fail("Failed to run install script: " + run.error());
  if (!run->succeeded()) return fail("Install script failed: " + utf8_lossy(run->err));
  auto path = get_cli_install_path(env);
  if (!path) return fail("Could not determine install path");
  return utf8_lossy(path->string());
}

// No installed copy, an unreadable version and a copy that is new enough all count as success and
// change nothing. A copy that can't be run or exits with a failure is an error, as is an invalid
// application version.
Result<void> sync_cli(const fs::path& sidecar, const EnvMap& env, const std::string& app_version) {
  auto path = get_cli_install_path(env);
  if (!path || !path_exists(*path)) {
    log::info(CLI_TARGET, "No CLI installation found, skipping sync");
    return {};
  }
  auto run = run_to_end({{path->string(), "--version"}, env});
  if (!run) return fail("Failed to get CLI version: " + run.error());
  if (!run->succeeded()) return fail("Failed to get CLI version");
  const std::string text(trim_unicode(utf8_lossy(run->out)));
  auto cli = parse_semver(text);
  if (!cli) {
    log::warn(CLI_TARGET, "Installed CLI version is not valid semver, skipping sync",
              {{"cli_version", text}, {"error", cli.error()}});
    return {};
  }
  auto app = parse_semver(app_version);
  if (!app) return fail("Invalid app version: " + app.error());
  log::Fields fields = {{"cli_version", cli->text()}, {"app_version", app->text()}};
  // A newer copy is kept as well, so an older application doesn't downgrade it.
  if (compare(*cli, *app) >= 0) {
    log::info(CLI_TARGET, "CLI is up to date, skipping sync", fields);
    return {};
  }
  log::info(CLI_TARGET, "CLI is older than app version, syncing", fields);
  TRY(install_cli(sidecar, env));
  log::info(CLI_TARGET, "Synced installed CLI");
  return {};
}

Result<std::string> install_cli(const LaunchOptions& options) {
  return install_cli(TRY(get_sidecar_path(options)), env_of(options));
}

Result<void> sync_cli(const LaunchOptions& options) {
  auto env = env_of(options);
  // The copy is looked for before the sidecar, so a user without one gets success even where the
  // sidecar can't be located.
  auto path = get_cli_install_path(env);
  if (!path || !path_exists(*path)) {
    log::info(CLI_TARGET, "No CLI installation found, skipping sync");
    return {};
  }
  return sync_cli(TRY(get_sidecar_path(options)), env, config::VERSION);
}

void spawn_cli_sync_task(App& app, LaunchOptions options) {
  // The check blocks on child processes: it runs on the blocking pool.
  app.runtime().post_blocking([options = std::move(options)] {
    // Exceptions are turned into the same error value, so they are logged here and don't escape
    // into the pool's thread.
    Result<void> synced;
    try {
      synced = sync_cli(options);
    } catch (const std::exception& e) {
      synced = fail(e.what());
    }
    if (!synced) log::error("halvi_lib", "Failed to sync CLI: " + synced.error());
  });
}

}  // namespace halvi::sidecar
