/*
 * Opens paths, URLs and the licence file with desktop programs and creates directories, turning
 * failures into messages that say what was attempted. Programs start in one of two ways:
 * spawn_detached() returns once the child has started, while spawn_and_wait() blocks and hands
 * back a wait status. Both go through spawn(), which leaves reaping the child to its caller. URLs,
 * and paths meant for xdg-open, are checked before it is started.
 */
#include "host/desktop_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/os_error.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace halvi {

// Takes a raw wait status, not an exit code: 256 gives "exit status: 1" and 9 gives "signal: 9
// (SIGKILL)".
std::string exit_status_text(int status) {
  ExitStatus end = from_wait_status(status);
  if (end.code) return "exit status: " + std::to_string(*end.code);
  if (end.signal) {
    std::string out = "signal: " + std::to_string(*end.signal);
    // sigabbrev_np() leaves out the SIG prefix and returns null for a number it has no name for;
    // the number then stands alone.
    if (const char* abbrev = ::sigabbrev_np(*end.signal)) out += std::string(" (SIG") + abbrev + ")";
    if (end.core_dumped) out += " (core dumped)";
    return out;
  }
  return "unrecognised wait status: " + std::to_string(status);
}

namespace {

Result<pid_t> spawn(const std::vector<std::string>& argv, bool new_session) {
  SpawnOptions options{argv, current_environment(), false, Output::Inherit, Output::Inherit};
  // An opened program outlives us and must not share our terminal's signals.
  options.new_session = new_session;
  auto started = start_process(options);
  if (!started) return fail(os_error_text(started.error()));
  return started->pid;
}

Result<void> check_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

// Success means only that the program started. The thread waits for it so that it doesn't stay a
// zombie after it ends; its exit status is dropped.
Result<void> spawn_detached(const std::vector<std::string>& argv) {
  pid_t pid = TRY(spawn(argv, true));
  std::thread([pid] { (void)wait_for_exit(pid); }).detach();
  return {};
}

Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  pid_t pid = TRY(spawn(argv, false));
  return wait_for_exit(pid).value_or(0);
}

// A program could read a leading dash as an option: "-a.txt" becomes "./-a.txt", which names the
// same file.
std::string as_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

Result<void> open_path(const std::string& path, const std::optional<std::string>& app_name) {
  auto opened = [&]() -> Result<void> {
    if (app_name) return spawn_detached({*app_name, as_argument(path)});
    // xdg-open runs detached, so its own complaint about a missing file would never reach the
    // caller.
    TRY(check_exists(path));
    return spawn_detached({"xdg-open", as_argument(path)});
  }();
  if (!opened) return fail("Failed to open path: " + opened.error());
  return {};
}

Result<void> ensure_directory(const std::string& path) {
  if (auto made = create_dir_all(path, 0777); !made)
    return fail("Failed to create directory " + path + ": " + made.error());
  return {};
}

namespace {
// Only the addresses a browser, mail or phone handler opens; file: and
// custom schemes could start arbitrary handlers.
Result<void> check_url_scheme(const std::string& url) {
  size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // The cast is needed because isalpha() is undefined for a negative char, which a UTF-8 byte can
  // be.
  bool well_formed = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) well_formed = false;
  // Schemes ignore case, so "HTTPS:" passes as "https"; the URL itself is handed on unchanged.
  scheme = ascii_lower(scheme);
  if (!well_formed) return fail("Refused to open URL: no scheme (only http, https, mailto and tel are opened)");
  for (const char* allowed : {"http", "https", "mailto", "tel"})
    if (scheme == allowed) return {};
  return fail("Refused to open URL: unsupported scheme `" + scheme + "` (only http, https, mailto and tel are opened)");
}
}  // namespace

Result<void> open_external_url(const std::string& url) {
  TRY(check_url_scheme(url));
  // Waits, unlike open_path(), so that a failing xdg-open is reported. The URL needs no
  // as_argument(): past the check it starts with a letter.
  auto status = spawn_and_wait({"xdg-open", url});
  if (!status) return fail("Failed to launch xdg-open: " + status.error());
  if (!from_wait_status(*status).succeeded()) return fail("xdg-open exited with status: " + exit_status_text(*status));
  return {};
}

Result<void> open_open_source_licenses(const Result<std::filesystem::path>& resources) {
  if (!resources) return fail("Failed to resolve open source licenses: " + resources.error());
  auto file = *resources / LICENSES_FILE;
  auto opened = [&]() -> Result<void> {
    TRY(check_exists(file));
    return spawn_detached({"xdg-open", as_argument(file.string())});
  }();
  if (!opened) return fail("Failed to open open source licenses: " + opened.error());
  return {};
}

}  // namespace halvi
