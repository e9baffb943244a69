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

asio::awaitable<void> supervise_loop(Supervision s, EventSender tx_in) {
  std::optional<EventSender> tx(std::move(tx_in));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto& kc = *s.kill;
  bool reading = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<TerminatedPayload> leader;
  std::optional<CommandEvent> final_event;
  // The ended leader is left unreaped until nothing of its group lives: it
  // holds the group's id, so the signals below reach only this group.
  bool group_gone = false;

  while (true) {
    if (!leader) {
      siginfo_t info{};
      int w;
      do {
        w = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (w == -1 && errno == EINTR);
      if (w == -1) {
        final_event = Error{errno_text()};
        break;
      }
      if (info.si_pid == s.pid) {
        leader = payload_of(info);
        if (!process_group_alive(s.pid)) {
          reap(s.pid);
          group_gone = true;
          final_event = Terminated{*leader};
          break;
        }
        // The shell is gone but its group lives on: report the end now and
        // keep guarding the group, so a stop request still reaches it.
        CommandEvent early = Terminated{*leader};
        co_await tx->send(std::move(early));
      }
    } else if (!process_group_alive(s.pid)) {
      reap(s.pid);
      group_gone = true;
      break;
    }

    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      ::kill(-s.pid, SIGKILL);
      deadline.reset();
    }

    auto until_tick_or_kill = [&](Resume r) {
      timer.expires_after(s.limits.poll);
      timer.async_wait([r](std::error_code) { r(); });
      if (!reading) return;
      std::unique_lock lock(kc.m);
      if (kc.pending || kc.senders_gone) {
        lock.unlock();
        r();
      } else {
        kc.waiter = std::move(r);
      }
    };
    co_await park(until_tick_or_kill);
    timer.cancel();
    if (reading) {
      bool request = false;
      {
        std::lock_guard lock(kc.m);
        kc.waiter = nullptr;
        if (kc.pending) {
          kc.pending = false;
          request = true;
          reading = false;
        } else if (kc.senders_gone) {
          reading = false;
        }
      }
      if (request) {
        ::kill(-s.pid, SIGTERM);
        deadline = std::chrono::steady_clock::now() + s.limits.kill_grace;
      }
    }
  }

  if (group_gone)
    s.guard.stand_down();
  else if (s.guard)
    keep_until_host_ends(std::move(s.guard));
  {
    std::lock_guard lock(kc.m);
    kc.receiver_gone = true;
    kc.waiter = nullptr;
  }
  // Let the readers take what the child wrote before it ended, then stop
  // them, so its last lines come before the final event.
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
