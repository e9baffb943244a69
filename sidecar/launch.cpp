/*
 * Builds the environment and the command line for the sidecar and starts it through the user's
 * login shell. spawn_command drives the rest: it refreshes the bundled skills, finds the program,
 * asks the shell for its environment, lays its own variables on top, and then spawns, guards and
 * supervises the process. Problems with the skills, the shell probe or the guard are logged and
 * the launch goes on without them; a missing data directory, an unresolved program directory or a
 * failed spawn ends it with an error. No state is kept between calls except the skills copy on
 * disk.
 */
#include "sidecar/launch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_read.hpp"
#include "base/os_error.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "platform/program_files.hpp"

namespace fs = std::filesystem;

namespace halvi::sidecar {

namespace {
constexpr const char* TARGET = "halvi_lib::cli";

// The shell's listing is small; anything past this is not an environment.
constexpr size_t MAX_PROBE_OUTPUT = 16u << 20;
constexpr std::uint64_t VERSION_READ_LIMIT = 1u << 20;

// Follows links, so a dangling link counts as missing. An error such as a denied directory also
// reads as missing instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Null means the name is unset; a name set to an empty value still gives a pointer. The pointer
// leads into the map, so it is good only while the map lives and keeps that entry.
const std::string* find(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The whole text is the version, line end included: "1.2" and "1.2" with a newline count as
// different. A file that cannot be read or is not UTF-8 gives nothing.
std::optional<std::string> read_version(const fs::path& file) {
  auto text = read_file(file, VERSION_READ_LIMIT);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The names whose values are also written on the command line.
bool exported(const std::string& name) {
  // A variable added to the pairs of spawn_command reaches the shell's environment without being
  // listed here, but start-up files can then still change it before the sidecar sees it.
  static const std::vector<std::string> keys = {"OSTRAPOD_EXPERIMENTAL_ICON_DISCOVERY",
                                                "OSTRAPOD_EXPERIMENTAL_FILEWATCHER",
                                                "OSTRAPOD_CLIENT",
                                                "OSTRAPOD_DISABLE_CHANNEL_DB",
                                                "OSTRAPOD_DISABLE_HOME_CONFIG",
                                                "XDG_STATE_HOME",
                                                "XDG_DATA_HOME",
                                                "XDG_CONFIG_HOME",
                                                "XDG_CACHE_HOME",
                                                "OSTRAPOD_CONFIG_DIR",
                                                "HALVI_DESKTOP_PARENT_PID"};
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}
}  // namespace

// APPIMAGE takes precedence because the executable of a mounted image lies inside the mount, not
// beside the image file. A bare file name has no parent path and ends in the second error, while
// "/opt/halvi.AppImage" gives "/opt".
Result<fs::path> program_dir(const EnvMap& env) {
  fs::path program;
  if (auto* image = find(env, "APPIMAGE")) {
    program = *image;
  } else {
    auto exe = executable_path();
    if (!exe) return fail("Failed to get current binary: " + exe.error());
    program = *exe;
  }
  if (!program.has_parent_path()) return fail("Failed to get parent dir");
  return program.parent_path();
}

// The last candidate is returned without a check, so a caller that needs the file to exist must
// test the result itself.
fs::path find_sidecar_program(const EnvMap& env, const fs::path& dir) {
  if (auto* appdir = find(env, "APPDIR")) {
    auto candidate = fs::path(*appdir) / "bin/halvi-cli";
    if (path_exists(candidate)) return candidate;
  }
  const std::string triple_name = std::string("halvi-cli-") + TARGET_TRIPLE;
  if (auto p = dir / triple_name; path_exists(p)) return p;
  return dir / "halvi-cli";
}

// Testing the one path find_sidecar_program returns is enough, since that function falls through
// to the plain name only when the earlier places are empty. The text rebuilds the same candidates
// by hand, so a change to the search order or names must be made in both.
std::optional<std::string> missing_sidecar(const EnvMap& env, const fs::path& dir) {
  if (path_exists(find_sidecar_program(env, dir))) return std::nullopt;
  std::string looked;
  if (auto* appdir = find(env, "APPDIR")) looked = (fs::path(*appdir) / "bin/halvi-cli").string() + ", ";
  const fs::path plain = dir / "halvi-cli";
  looked += (dir / (std::string("halvi-cli-") + TARGET_TRIPLE)).string() + " and " + plain.string();
  return "the agent halvi-cli was not found (looked for " + looked + "). Install it as " + plain.string() +
         ", or start Halvi with APPDIR set to a directory that holds it as bin/halvi-cli.";
}

Result<fs::path> get_sidecar_path(const LaunchOptions& options) {
  EnvMap env = options.host_env ? *options.host_env : current_environment();
  fs::path dir = options.program_dir ? *options.program_dir : TRY(program_dir(env));
  return find_sidecar_program(env, dir);
}

std::vector<fs::path> default_skills_sources() {
  // A resource directory that cannot be resolved holds nothing. Run from the
  // build tree, it is the build's own, so no further fallback is needed.
  auto resources = resource_dir();
  // With an empty list ensure_gstack finds no source, and the launch goes on without
  // OSTRAPOD_CONFIG_DIR being set from the bundle.
  if (!resources) return {};
  return {*resources / "skills/gstack", *resources / "resources/skills/gstack"};
}

// Copies a tree recursively into a directory that may already exist; files already there are
// overwritten and extra ones stay. The first error stops the copy and leaves what was written so
// far, so cleaning up is the caller's task.
Result<void> copy_dir(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(src, ec), end;
  if (ec) return fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const auto& entry = *it;
    auto target = dst / entry.path().filename();
    // The entry's own type is taken without following links, so a link to a directory is not
    // descended into and link cycles cannot cause endless recursion. Such a link is refused by the
    // regular file check below, which fails the whole copy.
    auto type = entry.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(type)) {
      TRY(copy_dir(entry.path(), target));
      continue;
    }
    // Links are followed: the copy holds the target's content.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    auto st = fs::status(entry.path(), ec);
    if (ec) return fail(ec.message());
    if (!fs::is_regular_file(st)) return fail(entry.path().string() + ": not a regular file");
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    fs::permissions(target, st.permissions(), ec);
    if (ec) return fail(ec.message());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
  // listing were complete. Only this check tells the two apart.
  if (ec) return fail(ec.message());
  return {};
}

// The first existing source is used even if a later one is newer. Two unreadable VERSION files
// compare equal, so an existing copy is then kept. An answer of nothing means no usable copy was
// confirmed, and the caller carries on without one.
std::optional<fs::path> ensure_gstack(const fs::path& local_data, const std::vector<fs::path>& sources) {
  auto src = std::find_if(sources.begin(), sources.end(), [](const fs::path& p) { return path_exists(p); });
  if (src == sources.end()) return std::nullopt;
  const fs::path bundled = local_data / "bundled";
  const fs::path dst = bundled / "skills" / "gstack";
  if (path_exists(dst) && read_version(*src / "VERSION") == read_version(dst / "VERSION")) return bundled;

  // The copy is made beside the destination and renamed into place, so a
  // half-finished copy is never taken as current.
  const fs::path partial = bundled / "skills" / (".gstack.partial-" + std::to_string(::getpid()));
  std::error_code ec;
  // The process id keeps two running hosts from writing to the same partial directory. A leftover
  // under a reused id is cleared first, because copy_dir would merge into it.
  fs::remove_all(partial, ec);
  if (auto copied = copy_dir(*src, partial); !copied) {
    log::warn(TARGET, "Failed to install bundled gstack skills: " + copied.error(),
              {{"src", src->string()}, {"dst", dst.string()}});
    fs::remove_all(partial, ec);
    return std::nullopt;
  }
  // A rename cannot replace a directory that has content, so the old copy goes first, and only
  // once the new one is complete. If the rename then fails, no destination is left and the next
  // launch copies again.
  if (path_exists(dst)) {
    fs::remove_all(dst, ec);
    if (ec) {
      log::warn(TARGET, "Failed to reset bundled gstack dir: " + ec.message(), {{"path", dst.string()}});
      fs::remove_all(partial, ec);
      return std::nullopt;
    }
  }
  fs::rename(partial, dst, ec);
  if (ec) {
    log::warn(TARGET, "Failed to install bundled gstack skills: " + ec.message(),
              {{"src", src->string()}, {"dst", dst.string()}});
    fs::remove_all(partial, ec);
    return std::nullopt;
  }
  log::info(TARGET, "Installed bundled gstack skills", {{"path", dst.string()}});
  return bundled;
}

// Splits at NUL bytes and then at the first "=", so values may hold newlines and further "="
// signs. "A=1", NUL, "B=x=y", NUL gives A as "1" and B as "x=y"; the empty piece after the last
// NUL is skipped. Pieces without a name are dropped, and a repeated name keeps its last value.
EnvMap parse_shell_env(std::string_view listing) {
  EnvMap env;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    auto piece = listing.substr(start, end - start);
    start = end + 1;
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return env;
}

// Runs the shell once and has it print its environment. The default result, Unavailable, covers a
// failed spawn, oversized output, a non-zero exit and an empty listing. TimedOut is kept apart
// because load_shell_env tries no second mode after it.
ShellEnvProbe probe_shell_env(const std::string& shell, const std::string& mode, const EnvMap& host_env,
                              ProbeLimits limits) {
  auto failed = [&](const std::string& error) {
    log::debug(TARGET, "Shell env probe failed", {{"shell", shell}, {"mode", mode}, {"error", error}});
    return ShellEnvProbe{};
  };
  auto spawned = spawn_process({.argv = {shell, mode, "-c", "env -0"},
                                .env = host_env,
                                .stdout_mode = Output::Pipe,
                                .stderr_mode = Output::Null});
  if (!spawned) return failed(spawned.error());
  const pid_t pid = spawned->pid;
  const int fd = spawned->stdout_pipe.get();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limits.limit;
  std::string out;
  bool eof = false;

  // The output is read while the shell runs, so a listing larger than the
  // pipe cannot stall it.
  auto drain = [&]() -> bool {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > MAX_PROBE_OUTPUT) return false;
        continue;
      }
      if (n == 0)
        eof = true;
      else if (errno == EINTR)
        continue;
      // Reached at the end of the output and on any read error other than an interruption. Only
      // the end sets eof; in the other cases the caller waits and reads again until its deadline.
      return true;
    }
  };
  // The shell's exit and the end of its output both wake the wait. Without
  // a process descriptor (an old kernel) the exit is polled for.
  const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  enum class Shell { Running, Exited };
  auto wait_for_news = [&](Shell shell_state) {
    const bool exited = shell_state == Shell::Exited;
    // The cast rounds down, so the poll below adds one millisecond: with 0.4 ms left it waits 1 ms
    // instead of spinning on a timeout of 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!exited && !exit_fd) left = std::min(left, limits.poll);
    pollfd fds[2];
    nfds_t n = 0;
    // A pipe at its end stays ready for poll, so leaving it in the set would turn the wait into a
    // busy loop until the shell exits.
    if (!eof) fds[n++] = {fd, POLLIN, 0};
    if (!exited && exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    ::poll(fds, n, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0) + 1));
  };
  auto kill_and_reap = [&] {
    ::kill(pid, SIGKILL);
    (void)wait_for_exit(pid);
  };

  int status = 0;
  while (true) {
    if (!drain()) {
      kill_and_reap();
      return failed("output too large");
    }
    // Reaps the shell without blocking. Output may still sit in the pipe when it has exited, which
    // is why reading goes on after this loop.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == -1 && errno == EINTR) continue;
    if (w == -1) return failed(errno_text());
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap();
      return {ProbeStatus::TimedOut, {}};
    }
    wait_for_news(Shell::Running);
  }
  // A background process of the start-up files may hold the pipe open; the
  // read ends with the probe's own limit.
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    if (!drain()) return failed("output too large");
    if (!eof) wait_for_news(Shell::Exited);
  }
  // When the deadline passed before the end of the output, the shell's exit status still decides,
  // and whatever was read by then is parsed.
  if (!from_wait_status(status).succeeded()) {
    log::debug(TARGET, "Shell env probe exited with non-zero status", {{"shell", shell}, {"mode", mode}});
    return {};
  }
  auto env = parse_shell_env(utf8_lossy(out));
  if (env.empty()) {
    log::debug(TARGET, "Shell env probe returned empty env", {{"shell", shell}, {"mode", mode}});
    return {};
  }
  return {ProbeStatus::Loaded, std::move(env)};
}

// Tries "-il" first, then "-l" only if the first was Unavailable. With the default limit of 5
// seconds a timeout costs one limit, while a first probe that fails late can bring the total close
// to 10 seconds.
std::optional<EnvMap> load_shell_env(const std::string& shell, const EnvMap& host_env, ProbeLimits limits) {
  std::string name = fs::path(shell).filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = shell;
  name = ascii_lower(name);
  // Nushell is left out before anything is spawned. The backslash test is needed because a path
  // here splits only at "/", so the file name of "C:\bin\nu.exe" is the whole text.
  if (name == "nu" || name == "nu.exe" || ascii_lower(shell).ends_with("\\nu.exe")) {
    log::debug(TARGET, "Skipping shell env probe for nushell", {{"shell", shell}});
    return std::nullopt;
  }
  auto loaded = [&](const char* mode, EnvMap env) {
    log::info(TARGET, std::string("Loaded shell environment with ") + mode,
              {{"shell", shell}, {"env_count", std::to_string(env.size())}});
    return env;
  };
  auto interactive = probe_shell_env(shell, "-il", host_env, limits);
  if (interactive.status == ProbeStatus::Loaded) return loaded("-il", std::move(interactive.env));
  if (interactive.status == ProbeStatus::TimedOut) {
    log::warn(TARGET, "Interactive shell env probe timed out", {{"shell", shell}});
    return std::nullopt;
  }
  // The login-only probe is made only when the interactive one was unavailable.
  auto login = probe_shell_env(shell, "-l", host_env, limits);
  if (login.status == ProbeStatus::Loaded) return loaded("-l", std::move(login.env));
  log::warn(TARGET, "Falling back to app environment", {{"shell", shell}});
  return std::nullopt;
}

// The shell runs its start-up files before this text, so assignments written in front of the
// program win over what those files set. A result looks like XDG_DATA_HOME='/data/'
// '/opt/halvi/halvi-cli' serve. The args are appended unquoted and must already be valid shell
// text. For nu the caret marks an external command, and no assignments are written.
std::string sidecar_command_line(const std::string& shell, const fs::path& program, const std::string& args,
                                 const EnvMap& final_env) {
  std::string program_part = shell_single_quote(utf8_lossy(program.string())) + " " + args;
  if (shell.ends_with("/nu")) return "^" + program_part;
  std::string prefix;
  for (auto& [name, value] : final_env) {
    if (!exported(name)) continue;
    if (!prefix.empty()) prefix += " ";
    prefix += name + "=" + shell_single_quote(value);
  }
  return prefix + " " + program_part;
}

// Later layers win: the host's environment, then the shell's, then the fixed pairs, then envs. A
// caller can therefore override any fixed pair by naming it in envs.
Result<SpawnedSidecar> spawn_command(App& app, const std::string& args, const EnvPairs& envs,
                                     const LaunchOptions& options) {
  const fs::path local_data = app.paths().local_data_dir;
  if (local_data.empty()) return fail("Failed to resolve app local data dir: no local data directory");
  const EnvMap host_env = options.host_env ? *options.host_env : current_environment();

  auto sources = options.skills_sources ? *options.skills_sources : default_skills_sources();
  auto bundled = ensure_gstack(local_data, sources);

  // Resolving an empty relative path gives the directory with its separator.
  const std::string data_text = utf8_lossy((local_data / "").string());
  EnvPairs pairs = {
      {"OSTRAPOD_EXPERIMENTAL_ICON_DISCOVERY", "true"},
      {"OSTRAPOD_EXPERIMENTAL_FILEWATCHER", "true"},
      {"OSTRAPOD_CLIENT", "desktop"},
      {"OSTRAPOD_DISABLE_CHANNEL_DB", "true"},
      {"OSTRAPOD_DISABLE_HOME_CONFIG", "true"},
      {"XDG_STATE_HOME", data_text},
      {"XDG_DATA_HOME", data_text},
      {"XDG_CONFIG_HOME", data_text},
      {"XDG_CACHE_HOME", data_text},
  };
  if (bundled) pairs.emplace_back("OSTRAPOD_CONFIG_DIR", utf8_lossy(bundled->string()));
  pairs.insert(pairs.end(), envs.begin(), envs.end());

  const fs::path dir = options.program_dir ? *options.program_dir : TRY(program_dir(host_env));
  const fs::path program = find_sidecar_program(host_env, dir);
  std::string shell = "/bin/sh";
  if (auto* s = find(host_env, "SHELL"); s && is_valid_utf8(*s)) shell = *s;

  // Without a shell environment this starts empty, and child_env below still supplies the host's
  // variables. The pairs go in before the command line is built, since sidecar_command_line reads
  // its assignments from this map.
  EnvMap final_env = load_shell_env(shell, host_env, options.probe).value_or(EnvMap{});
  for (auto& [name, value] : pairs) final_env.insert_or_assign(name, value);
  const std::string command = sidecar_command_line(shell, program, args, final_env);

  EnvMap child_env = host_env;
  for (auto& [name, value] : final_env) child_env.insert_or_assign(name, value);
  // The separate process group lets the guard and the supervisor deal with the shell and its
  // children together, apart from the host's own group. The guard needs the new process id, so it
  // can start only after the spawn.
  auto process = TRY(spawn_process({.argv = {shell, "-l", "-c", command},
                                    .env = child_env,
                                    .new_process_group = true,
                                    .stdout_mode = Output::Pipe,
                                    .stderr_mode = Output::Pipe}));
  // The sidecar's group ends with the host however the host ends. Without a
  // guard it still runs: its own watch of the host's id is left.
  GroupGuard guard;
  auto guard_program = group_guard_program();
  if (!guard_program) {
    log::error(TARGET, "Failed to guard the sidecar: " + guard_program.error());
  } else if (auto started = GroupGuard::start(*guard_program, process.pid)) {
    guard = std::move(*started);
  } else {
    log::error(TARGET, "Failed to guard the sidecar: " + os_error(started.error()));
  }
  // Ownership of the process and the guard passes to the supervisor here; neither local may be
  // used afterwards. The guard is handed over even when it was never started.
  auto supervised = supervise(app.runtime(), std::move(process), options.supervisor, std::move(guard));
  return SpawnedSidecar{logs_middleware(app, std::move(supervised.events)), std::move(supervised.child)};
}

}  // namespace halvi::sidecar
