/*
 * Follows a started child from its output to its end. Detached readers turn its pipes into log
 * entries and count themselves in and out of the shared status, so that an exit can wait for the
 * last lines before it is diagnosed. The monitor thread wakes once per period, checks the stop
 * flag and the child slot, then looks for a preview address by comparing listening ports with the
 * recipe's candidates and trying to connect. Slow work such as connecting, ending a group or
 * draining output happens with neither the slot lock nor the status value's lock held.
 */
#include "project/supervision.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <system_error>
#include <thread>

#include "base/url.hpp"
#include "platform/log.hpp"
#include "project/listeners.hpp"
#include "project/preview_candidates.hpp"
#include "project/readme_hints.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace {

// Longer lines are cut here; the log entry cap shortens them further.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
// Applies to each resolved address, so a host with two silent addresses can take about a second.
constexpr int CONNECT_TIMEOUT_MS = 500;

void emit_line(std::string& line, bool truncated, SharedStatus& status, ProjectRuntimeLogLevel level) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A cut can split a multi-byte character. UTF-8 uses at most four bytes for one, so at most
  // three stray bytes remain: a three-byte character cut after its second byte needs two removals.
  if (truncated)
    for (int k = 0; k < 3 && !is_valid_utf8(line); ++k) line.pop_back();
  // A line that is still not valid UTF-8 is dropped whole, not repaired.
  if (!is_valid_utf8(line)) return;
  auto trimmed = trim_unicode(line);
  if (trimmed.empty()) return;
  push_status_log(status, level, std::string(trimmed), LogSource::Child);
}

// The socket is non-blocking so that poll, not the system's own connect timeout, bounds the wait.
bool connects(const addrinfo* ai) {
  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  bool ok = false;
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, CONNECT_TIMEOUT_MS);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when the connection fails; SO_ERROR tells the two apart.
      ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

}  // namespace

// `line` outlives each read, so a line spread over several chunks is put together before it is
// emitted. A read error other than EINTR ends the stream just as end of file does.
void stream_process_output(UniqueFd fd, const std::shared_ptr<SharedStatus>& status, ProjectRuntimeLogLevel level) {
  std::string line;
  bool truncated = false;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto piece = chunk.substr(0, nl);
      // With 65530 bytes already held, room is 6: a 10-byte piece adds 6 bytes and marks the line
      // as truncated. Later pieces of that line find no room and are discarded up to the line
      // feed.
      std::size_t room = MAX_LINE_BYTES - std::min(MAX_LINE_BYTES, line.size());
      if (piece.size() > room) truncated = true;
      line.append(piece.substr(0, room));
      if (nl == std::string_view::npos) break;
      emit_line(line, truncated, *status, level);
      line.clear();
      truncated = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) emit_line(line, truncated, *status, level);
  fd.reset();
  std::lock_guard lock(status->drain_mutex);
  // Balances the count attach_process_output added before starting the thread. By now the last
  // line is logged, so a waiter that sees zero also finds it.
  --status->open_readers;
  status->drained.notify_all();
}

void attach_process_output(ChildProcess& child, const std::shared_ptr<SharedStatus>& status) {
  std::pair<UniqueFd, ProjectRuntimeLogLevel> pipes[] = {{child.take_stdout(), ProjectRuntimeLogLevel::Info},
                                                         {child.take_stderr(), ProjectRuntimeLogLevel::Error}};
  for (auto& [fd, level] : pipes) {
    if (!fd) continue;
    {
      // Counted before the thread exists; otherwise wait_output_drained could see zero and return
      // before the reader had run at all.
      std::lock_guard lock(status->drain_mutex);
      ++status->open_readers;
    }
    try {
      // The thread is detached, so it holds its own shared pointer to keep the status alive.
      std::thread([fd = std::move(fd), status, level]() mutable {
        stream_process_output(std::move(fd), status, level);
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(status->drain_mutex);
        --status->open_readers;
      }
      // Without a reader the pipe is closed (with the thread that was not
      // started): the process gets EPIPE instead of blocking on a full pipe.
      log::warn("halvi_lib::project", "Failed to start an output reader", {{"error", e.what()}});
    }
  }
}

// Returns true at once when no reader is open, and false when the limit passes first; callers then
// go on with the lines that have arrived.
bool wait_output_drained(SharedStatus& status, std::chrono::milliseconds limit) {
  std::unique_lock lock(status.drain_mutex);
  return status.drained.wait_for(lock, limit, [&] { return status.open_readers == 0; });
}

// Child and kind change under one lock, so they stay a matching pair. Passing nullopt empties the
// slot.
void set_runtime_child(ChildSlot& slot, std::optional<ChildProcess> child, ChildKind kind) {
  std::lock_guard lock(slot.mutex);
  slot.child = std::move(child);
  slot.kind = kind;
}

// Only the host and port matter: no request is sent, and the path is ignored.
bool is_url_reachable(const std::string& text) {
  auto url = parse_url(text);
  if (!url || url->host.empty()) return false;
  auto port = port_or_default(*url);
  if (!port) return false;
  std::string host = url->host;
  // getaddrinfo expects an IPv6 address without URL brackets, so `[::1]` becomes `::1`.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (auto* ai = found; ai && !ok; ai = ai->ai_next) ok = connects(ai);
  ::freeaddrinfo(found);
  return ok;
}

// The groups are tried in order over the whole text, so the group's position decides, not which
// line came first. `vite: command not found` followed by `ENOENT` is diagnosed as a missing
// command because that group precedes the one for missing files. The search words must be lower
// case, as the text is lowered first.
std::optional<std::string> diagnose_runtime_failure(const std::vector<std::string>& lines) {
  std::string text = unicode_lower(join(lines, "\n"));
  struct Group {
    std::vector<std::string_view> words;
    std::string_view diagnosis;
    bool shell_not_found = false;  // also a shell's own "not found" line
  };
  static const Group groups[] = {
      {{"eaddrinuse", "address already in use", "port is already in use"},
       "端口已被占用，请先关闭占用进程或换一个端口"},
      {{"missing script"}, "package.json 里没有找到对应的启动脚本"},
      {{"command not found", "is not recognized as an internal or external command"},
       "本机缺少启动命令，请先安装对应运行环境",
       true},
      {{"cannot find module", "module not found", "no such file or directory", "enoent"},
       "项目依赖或文件不完整，请先检查依赖是否安装成功"},
      {{".env", "dotenv", "missing required environment variable", "environment variable"},
       "环境变量不完整，请先补齐 .env 配置"},
  };
  // bash's exec and dash say "<shell>: 1: exec: npm: not found".
  static const std::regex shell_not_found(R"(: (line )?[0-9]+: (exec: )?[^:]+: not found$)");
  // Checks line by line so that `$` means the end of each line. `sh: 1: exec: pnpm: not found`
  // matches, while `npm error 404 not found - get ...` does not.
  auto missing_command = [&] {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (std::regex_search(line, shell_not_found)) return true;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return false;
  };
  for (const auto& group : groups) {
    for (auto w : group.words)
      if (contains(text, w)) return std::string(group.diagnosis);
    if (group.shell_not_found && missing_command()) return std::string(group.diagnosis);
  }
  return std::nullopt;
}

std::string render_exit_failure(const ExitStatus& status, const std::optional<std::string>& diagnosis) {
  if (status.code) {
    if (diagnosis) return fmt::format("项目服务器启动失败：{}（退出码 {}）", *diagnosis, *status.code);
    return fmt::format("项目启动后退出（退出码 {}）", *status.code);
  }
  if (diagnosis) return fmt::format("项目服务器启动失败：{}", *diagnosis);
  return "项目启动后退出";
}

std::string exit_failure_text(const ExitStatus& status, const std::vector<ProjectRuntimeLogEntry>& logs) {
  return render_exit_failure(status, diagnose_runtime_failure(recent_child_output(logs)));
}

std::optional<std::string> find_own_preview(const MonitorInputs& in, pid_t pgid) {
  auto port_of = [](const std::string& candidate) -> std::optional<std::uint16_t> {
    auto url = parse_url(candidate);
    return url ? port_or_default(*url) : std::nullopt;
  };
  auto listeners = read_tcp_listeners();
  if (listeners) {
    auto ports = group_listening_ports(pgid, *listeners);
    if (!ports.empty()) {
      std::vector<std::string> ordered;
      // Keeps the recipe's order and its full addresses, including any path, ahead of the plain
      // ones built from the ports.
      for (const auto& c : in.candidates)
        if (auto p = port_of(c); p && std::find(ports.begin(), ports.end(), *p) != ports.end())
          append_unique(ordered, {c});
      for (auto p : ports) append_unique(ordered, urls_for_port(p));
      for (const auto& c : ordered)
        if (is_url_reachable(c)) return c;
      // The group does listen, but nothing answers yet. The recipe's other addresses are not
      // tried, and the monitor asks again next period.
      return std::nullopt;
    }
  }
  // The guesses sit at the end of the list: five candidates with two guessed leave the first
  // three. The min keeps the unsigned subtraction from wrapping.
  std::size_t expected = in.candidates.size() - std::min(in.guessed_candidates, in.candidates.size());
  for (std::size_t i = 0; i < expected; ++i) {
    const auto& c = in.candidates[i];
    if (!is_url_reachable(c)) continue;
    auto p = port_of(c);
    if (listeners && p && listener_owner(*p, *listeners, in.project_directory, pgid) == ListenerOwner::Foreign)
      continue;
    return c;
  }
  return std::nullopt;
}

// Finding a preview does not end the loop, as a running project is still watched for its exit or a
// changed address. The loop ends on a stop, an empty slot, an exit or a timeout.
void run_monitor(const MonitorInputs& in) {
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  while (true) {
    std::this_thread::sleep_for(in.timings.monitor_period);
    if (in.stop->load()) {
      std::lock_guard lock(in.status->mutex);
      in.status->value.phase = ProjectRuntimePhase::Idle;
      in.status->value.message = std::string(MESSAGE_STOPPED);
      in.status->value.preview_url.reset();
      return;
    }
    pid_t pgid = -1;
    std::optional<ChildProcess> ended;
    ExitStatus exit;
    {
      std::lock_guard slot(in.child->mutex);
      // Whoever emptied the slot now owns the child, so nothing is reported from here.
      if (!in.child->child) return;
      auto done = in.child->child->try_wait();
      if (done && *done) {
        // Taken out of the slot, the end is ours alone to report.
        exit = **done;
        ended = std::exchange(in.child->child, std::nullopt);
      } else {
        // The child leads its own process group, so its pid doubles as the group id. A failed wait
        // also lands here and counts as still running.
        pgid = in.child->child->pid();
      }
    }
    if (ended) {
      // Whatever the process left behind in its group goes with it, with no
      // lock held, and the verdict waits for its last output lines.
      end_taken_process(ended, in.timings.stop_grace);
      wait_output_drained(*in.status, OUTPUT_DRAIN_LIMIT);
      std::lock_guard lock(in.status->mutex);
      // The stop flag is read again because a stop may have arrived while the group was ending or
      // the output draining.
      record_project_exit(in.status->value, in.stop->load(), exit);
      return;
    }
    if (auto candidate = find_own_preview(in, pgid)) {
      std::lock_guard lock(in.status->mutex);
      auto& s = in.status->value;
      // One success entry per change, not one per cycle.
      if (!in.stop->load() && (s.phase != ProjectRuntimePhase::Running || s.preview_url != *candidate)) {
        s.phase = ProjectRuntimePhase::Running;
        s.preview_url = *candidate;
        s.message = in.running_message;
        append_runtime_log(s.logs, ProjectRuntimeLogLevel::Success, std::string(PREVIEW_FOUND_PREFIX) + *candidate);
      }
    }
    if (Clock::now() - started >= in.timings.preview_timeout) {
      std::lock_guard lock(in.status->mutex);
      auto& s = in.status->value;
      // A run that reached running never times out; one that the status
      // command already reported as ended keeps that report.
      if (s.phase != ProjectRuntimePhase::Starting) continue;
      s.phase = ProjectRuntimePhase::Failed;
      s.message = in.timeout_message;
      append_runtime_log(s.logs, ProjectRuntimeLogLevel::Error, std::string(PREVIEW_TIMEOUT_ENTRY));
      return;
    }
  }
}

// The lambda owns the inputs, shared pointers included, so the detached thread does not depend on
// the caller's lifetime.
Result<void> monitor_runtime(MonitorInputs inputs) {
  try {
    std::thread([in = std::move(inputs)] { run_monitor(in); }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace halvi::project
