#include "sidecar/supervisor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/os_error.hpp"
#include "base/process.hpp"
#include "platform/log.hpp"
#include "sidecar/line_splitter.hpp"

namespace halvi::sidecar {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Everything below runs on one strand, so these fields need no lock.
struct Readers {
  int running = 0;
  Resume all_done;
  void finished() {
    if (--running == 0 && all_done) std::exchange(all_done, nullptr)();
  }
};

struct PipeReader {
  PipeReader(Strand& strand, UniqueFd fd, bool is_stdout) : desc(strand, fd.release()), is_stdout(is_stdout) {}
  asio::posix::stream_descriptor desc;
  bool is_stdout;
  bool stopping = false;  // drain what is there, then stop

  CommandEvent line_event(std::string line) const {
    if (is_stdout) return Stdout{std::move(line)};
    return Stderr{std::move(line)};
  }
};

asio::awaitable<void> read_lines(std::shared_ptr<PipeReader> r, EventSender tx) {
  LineSplitter splitter(MAX_LINE_BYTES);
  std::array<char, 8192> buf;
  while (true) {
    std::error_code ec;
    size_t n = 0;
    bool drained = false;
    if (r->stopping) {
      ssize_t k = ::read(r->desc.native_handle(), buf.data(), buf.size());
      if (k > 0)
        n = static_cast<size_t>(k);
      else if (k == 0)
        ec = asio::error::eof;
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        drained = true;
      else if (errno != EINTR)
        ec = std::error_code(errno, std::system_category());
    } else {
      n = co_await r->desc.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) continue;
    }
    // Named locals only in co_await expressions (see park).
    std::vector<std::string> lines = splitter.feed(std::string_view(buf.data(), n));
    const bool finished = ec == asio::error::eof || drained;
    if (finished) {
      auto last = splitter.finish();
      lines.insert(lines.end(), last.begin(), last.end());
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      CommandEvent event = r->line_event(std::move(lines[i]));
      co_await tx.send(std::move(event));
    }
    if (finished) co_return;
    if (ec) {
      CommandEvent event = Error{ec.message()};
      co_await tx.send(std::move(event));
      co_return;
    }
  }
}

TerminatedPayload payload_of(const siginfo_t& info) {
  ExitStatus end = from_wait_status(info);
  return {end.code, end.signal};
}

void reap(pid_t pid) { (void)wait_for_exit(pid); }

// Guards of groups the supervisor stopped watching while they still ran: they
// stay until the host ends, and then end what is left. Never destroyed, so
// no exit handler waits for them.
void keep_until_host_ends(GroupGuard guard) {
  static std::mutex m;
  static auto* kept = new std::vector<GroupGuard>();
  std::lock_guard lock(m);
  kept->push_back(std::move(guard));
}

struct Supervision {
  pid_t pid;
  SupervisorLimits limits;
  std::shared_ptr<detail::KillChannel> kill;
  std::shared_ptr<SupervisorEnd> end;
  std::vector<std::shared_ptr<PipeReader>> pipes;
  std::shared_ptr<Readers> readers;
  GroupGuard guard;
};

// The leader's end and then its group's. The ended leader is left unreaped
// until nothing of its group lives: it holds the group's id, so signals to
// the group reach only this one.
class GroupWatch {
 public:
  explicit GroupWatch(pid_t pid) : pid_(pid) {}

  struct Look {
    std::optional<TerminatedPayload> leader_ended;  // seen ending in this look
    bool group_gone = false;
  };
  // One look without blocking; the cause when the leader cannot be waited for.
  Result<Look> look() {
    Look out;
    if (!leader_) {
      siginfo_t info{};
      int w;
      do {
        w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (w == -1 && errno == EINTR);
      if (w == -1) return fail(errno_text());
      if (info.si_pid != pid_) return out;
      leader_ = out.leader_ended = payload_of(info);
    }
    if (!process_group_alive(pid_)) {
      reap(pid_);
      out.group_gone = gone_ = true;
    }
    return out;
  }
  bool group_gone() const { return gone_; }

 private:
  pid_t pid_;
  std::optional<TerminatedPayload> leader_;
  bool gone_ = false;
};

// A stop request: SIGTERM to the group, SIGKILL once the grace is over.
class GroupStop {
 public:
  GroupStop(pid_t pgid, std::chrono::milliseconds grace) : pgid_(pgid), grace_(grace) {}
  void begin() {
    ::kill(-pgid_, SIGTERM);
    deadline_ = std::chrono::steady_clock::now() + grace_;
  }
  void kill_if_due() {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      ::kill(-pgid_, SIGKILL);
      deadline_.reset();
    }
  }

 private:
  pid_t pgid_;
  std::chrono::milliseconds grace_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Waits one poll interval, or less when a stop request or the end of every
// handle comes in while `listening`. Whether a request came.
asio::awaitable<bool> next_tick(asio::steady_timer& timer, std::chrono::milliseconds poll, detail::KillChannel& kills,
                                bool& listening) {
  auto until_tick_or_kill = [&](Resume r) {
    timer.expires_after(poll);
    timer.async_wait([r](std::error_code) { r(); });
    if (listening) kills.wait(std::move(r));
  };
  co_await park(until_tick_or_kill);
  timer.cancel();
  if (!listening) co_return false;
  auto taken = kills.take();
  // Only the first request is acted on; with every handle gone none can come.
  if (taken != detail::KillChannel::Taken::Nothing) listening = false;
  co_return taken == detail::KillChannel::Taken::Request;
}

// Watches until the group is gone, carrying out a stop request; the event
// that ends the stream, if one is still due. An early end of the leader
// while its group lives on is sent at once.
asio::awaitable<std::optional<CommandEvent>> watch_group(Supervision& s, EventSender& tx, GroupWatch& watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  GroupStop stop(s.pid, s.limits.kill_grace);
  bool listening = true;
  while (true) {
    auto look = watch.look();
    if (!look) co_return Error{look.error()};
    if (look->leader_ended && look->group_gone) co_return Terminated{*look->leader_ended};
    if (look->group_gone) co_return std::nullopt;
    if (look->leader_ended) {
      // The shell is gone but its group lives on: report the end now and
      // keep guarding the group, so a stop request still reaches it.
      CommandEvent early = Terminated{*look->leader_ended};
      co_await tx.send(std::move(early));
    }
    stop.kill_if_due();
    if (co_await next_tick(timer, s.limits.poll, *s.kill, listening)) stop.begin();
  }
}

// Lets the readers take what the child wrote before it ended, then stops
// them, so its last lines come before the final event.
asio::awaitable<void> stop_readers(Supervision& s) {
  for (auto& p : s.pipes) {
    p->stopping = true;
    std::error_code ignored;
    p->desc.cancel(ignored);
  }
  auto until_readers_done = [&](Resume r) {
    if (s.readers->running == 0)
      r();
    else
      s.readers->all_done = std::move(r);
  };
  co_await park(until_readers_done);
}

asio::awaitable<void> supervise_loop(Supervision s, EventSender tx_in) {
  std::optional<EventSender> tx(std::move(tx_in));
  GroupWatch watch(s.pid);
  std::optional<CommandEvent> final_event = co_await watch_group(s, *tx, watch);

  if (watch.group_gone())
    s.guard.stand_down();
  else if (s.guard)
    keep_until_host_ends(std::move(s.guard));
  s.kill->close_receiver();
  co_await stop_readers(s);
  if (final_event) {
    CommandEvent event = std::move(*final_event);
    co_await tx->send(std::move(event));
  }
  tx.reset();
  s.end->set(true);
}

}  // namespace

SupervisedChild supervise(Runtime& rt, SpawnedProcess process, SupervisorLimits limits, GroupGuard guard) {
  auto strand = std::make_shared<Strand>(asio::make_strand(rt.io()));
  auto [tx, events] = make_event_channel();
  auto kill = std::make_shared<detail::KillChannel>();
  auto end = std::make_shared<SupervisorEnd>();
  auto readers = std::make_shared<Readers>();

  Supervision s{process.pid, limits, kill, end, {}, readers, std::move(guard)};
  for (auto [fd, is_stdout] : {std::pair{&process.stdout_pipe, true}, std::pair{&process.stderr_pipe, false}}) {
    if (!*fd) continue;
    auto reader = std::make_shared<PipeReader>(*strand, std::move(*fd), is_stdout);
    s.pipes.push_back(reader);
    ++readers->running;
    asio::co_spawn(*strand, read_lines(reader, tx), asio::bind_executor(*strand, [readers](std::exception_ptr e) {
      if (e) log::error("halvi_lib::cli", "Sidecar output reader failed");
      readers->finished();
    }));
  }
  asio::co_spawn(*strand, supervise_loop(std::move(s), std::move(tx)),
                 asio::bind_executor(*strand, [end](std::exception_ptr e) {
                   if (e) log::error("halvi_lib::cli", "Sidecar supervisor failed");
                   end->set(false);
                 }));
  return {std::move(events), CommandChild(kill, end, process.pid)};
}

}  // namespace halvi::sidecar
