/*
 * Finds the sidecar's port and decides whether the server started there becomes healthy.
 * start_health_task runs health_main on a strand, where probe_loop and watch_termination compete
 * against a time limit and the first decision is kept in Race. Each probe runs as a blocking job:
 * it looks up who listens on the port and sends the HTTP request only if that is the sidecar's own
 * process group. Once the race is over, health_main closes it, stops the losers, settles the port
 * verdict, stops a sidecar that timed out or lost its port, and publishes the outcome last.
 */
#include "sidecar/health.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/listeners.hpp"
#include "base/loopback.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace halvi::sidecar {

void ProbeCancel::cancel() {
  std::lock_guard lock(m_);
  cancelled_ = true;
  // The wakeup is sent under the lock that detach also takes, so check_health cannot destroy the
  // multi handle while this call uses it.
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}
bool ProbeCancel::cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}
void ProbeCancel::attach(void* multi) {
  std::lock_guard lock(m_);
  multi_ = multi;
}
void ProbeCancel::detach() {
  std::lock_guard lock(m_);
  multi_ = nullptr;
}

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
  long status = 0;
};

// The status is all that counts: the transfer stops at the end of the
// headers, so the body is never read.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // For "HTTP/1.1 204 No Content" the space is at index 8, so the three characters from index 9
    // give 204.
    if (sp != std::string_view::npos) r->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if ((line == "\r\n" || line == "\n") && r->status >= 200) {
    // The blank line ends a header block, and returning 0 for it makes curl abort the transfer. An
    // interim response such as 100 has such a line too, but its status is below 200, so reading
    // goes on to the final one.
    return 0;
  }
  return size * n;
}
size_t on_body(char*, size_t, size_t, void*) { return 0; }

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};
struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() { curl_easy_cleanup(h); }
};
struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() { curl_multi_cleanup(h); }
};

}  // namespace

bool check_health(const std::string& url, const std::optional<std::string>& password, ProbeCancel* cancel) {
  curl_init_once();
  // Declared before the easy handle so that it is destroyed after it: the transfer reads its URL
  // from u.
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.h, CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const bool loopback = is_loopback_host(host);
  curl_free(host);
  // An absolute path replaces whatever path the URL had.
  if (curl_url_set(u.h, CURLUPART_URL, "/global/health", 0) != CURLUE_OK) return false;

  CurlEasy easy;
  CurlMulti multi;
  if (!easy.h || !multi.h) return false;
  Response response;
  curl_easy_setopt(easy.h, CURLOPT_CURLU, u.h);
  curl_easy_setopt(easy.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_body);
  // A proxy set in the environment would take a loopback address to mean its own machine, so it is
  // bypassed for such URLs.
  if (loopback) curl_easy_setopt(easy.h, CURLOPT_NOPROXY, "*");
  if (password) {
    curl_easy_setopt(easy.h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy.h, CURLOPT_USERNAME, "halvi");
    curl_easy_setopt(easy.h, CURLOPT_PASSWORD, password->c_str());
  }
  if (curl_multi_add_handle(multi.h, easy.h) != CURLM_OK) return false;
  if (cancel) cancel->attach(multi.h);
  int running = 1;
  // A cancel before attach is caught by the flag, and one after it also wakes the poll below,
  // which otherwise sleeps for up to a second without activity.
  while (!(cancel && cancel->cancelled())) {
    if (curl_multi_perform(multi.h, &running) != CURLM_OK || running == 0) break;
    curl_multi_poll(multi.h, nullptr, 0, 1000, nullptr);
  }
  if (cancel) cancel->detach();
  curl_multi_remove_handle(multi.h, easy.h);
  // A cancelled transfer is still running and counts as unhealthy. One stopped by on_header is
  // finished for curl, though with an error, so the status decides rather than curl's result: 204
  // passes, while a redirect such as 302 or the initial 0 of a refused connection fails.
  if (running != 0) return false;
  return response.status >= 200 && response.status <= 299;
}

// Whole seconds come first, so 30000 gives 30s and 0 gives 0s; 250 gives 250ms and 1500 gives
// 1.5s.
std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

namespace {

constexpr const char* SERVER_TARGET = "halvi_lib::server";

// Whichever contender decides first wins; later ones are ignored.
struct Race {
  std::mutex m;
  std::optional<Result<void>> outcome;
  bool closed = false;
  Resume waiter;

  void decide(Result<void> r) {
    Resume wake;
    {
      std::lock_guard lock(m);
      if (outcome || closed) return;
      outcome = std::move(r);
      wake = std::exchange(waiter, nullptr);
    }
    if (wake) wake();
  }
  bool over() {
    std::lock_guard lock(m);
    return outcome || closed;
  }
  void wait(Resume r) {
    std::unique_lock lock(m);
    // Resumes at once if a contender decided before health_main got here, since decide found no
    // waiter to wake then.
    if (outcome) {
      lock.unlock();
      r();
    } else {
      waiter = std::move(r);
    }
  }
  std::optional<Result<void>> close() {
    std::lock_guard lock(m);
    closed = true;
    waiter = nullptr;
    return outcome;
  }
};

asio::awaitable<void> watch_termination(std::shared_ptr<Race> race,
                                        std::shared_ptr<TerminationNotice::Receiver> notice) {
  auto payload = co_await notice->receive();
  if (payload)
    race->decide(fail(fmt::format("Sidecar terminated before becoming healthy (code={} signal={})",
                                  debug_optional(payload->code), debug_optional(payload->signal))));
  else
    race->decide(fail("Sidecar terminated before becoming healthy"));
}

// The port's listeners as seen from the sidecar's group; nobody when the
// tables cannot be read, so nothing is ever confirmed without them.
PortHolder holder_of(std::uint16_t port, pid_t pgid) {
  auto listeners = read_tcp_listeners();
  if (!listeners) return {};
  return port_holder(port, pgid, *listeners);
}

struct Probe {
  PortHolder holder;
  bool healthy = false;
};

// Reference parameters: a coroutine called inside a co_await must not take
// non-trivial temporaries (see park).
asio::awaitable<Probe> probe_once(Runtime& rt, const std::string& url, const std::string& password,
                                  const std::uint16_t& port, const pid_t& pgid,
                                  const std::shared_ptr<ProbeCancel>& cancel,
                                  const std::shared_ptr<SharedResult<PortCheck>>& port_check) {
  auto result = std::make_shared<Probe>();
  auto probe = [&](Resume r) {
    // The job owns its copies and shares the result, so only r ties it to the coroutine, which
    // reads the result after r has been called.
    rt.post_blocking([result, url, password, port, pgid, cancel, port_check, r] {
      result->holder = holder_of(port, pgid);
      // The password goes only to a listener of the sidecar's own group.
      if (result->holder.kind == PortHolder::Kind::Group) {
        // Reported before the request: the port is ours from the moment the group listens on it,
        // even while the server does not answer properly yet.
        port_check->set({PortCheck::Verdict::Ours, {}, {}});
        result->healthy = check_health(url, password, cancel.get());
      }
      r();
    });
  };
  co_await park(probe);
  co_return *result;
}

asio::awaitable<PortHolder> holder_later(Runtime& rt, const std::uint16_t& port, const pid_t& pgid) {
  auto result = std::make_shared<PortHolder>();
  auto look = [&](Resume r) {
    rt.post_blocking([result, port, pgid, r] {
      *result = holder_of(port, pgid);
      r();
    });
  };
  co_await park(look);
  co_return *result;
}

std::string port_taken(std::uint16_t port, const std::string& holder) {
  return fmt::format("Sidecar port {} is held by {}", port, holder);
}

asio::awaitable<void> probe_loop(Runtime& rt, std::shared_ptr<Race> race, std::shared_ptr<ProbeCancel> cancel,
                                 std::shared_ptr<SharedResult<PortCheck>> port_check, std::string url,
                                 std::string password, std::uint16_t port, pid_t pgid, HealthLimits limits,
                                 std::chrono::steady_clock::time_point start) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!race->over()) {
    Probe probe = co_await probe_once(rt, url, password, port, pgid, cancel, port_check);
    if (race->over()) co_return;
    // Another holder is final and ends the loop. With no holder, or a server that is not healthy
    // yet, the loop pauses and tries again.
    if (probe.holder.kind == PortHolder::Kind::Other) {
      auto holder = probe.holder.describe();
      port_check->set({PortCheck::Verdict::Taken, holder, {}});
      race->decide(fail(port_taken(port, holder)));
      co_return;
    }
    if (probe.healthy) {
      std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      log::info(SERVER_TARGET, "Server ready", {{"elapsed", fmt::format("{:.3f}ms", elapsed.count())}});
      race->decide({});
      co_return;
    }
    pause.expires_after(limits.interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// An exception in watch_termination or probe_loop ends only that coroutine; the other contender or
// the time limit still settles the race.
void ignore_failure(std::exception_ptr) {}

asio::awaitable<void> health_main(Runtime& rt, std::string hostname, std::uint32_t port, std::string password,
                                  CommandChild child, std::shared_ptr<TerminationNotice::Receiver> notice,
                                  HealthLimits limits, std::shared_ptr<SharedResult<HealthTask::Outcome>> result,
                                  std::shared_ptr<SharedResult<PortCheck>> port_check) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = fmt::format("http://{}:{}", hostname, port);
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto cancel = std::make_shared<ProbeCancel>();
  asio::co_spawn(ex, watch_termination(race, notice), ignore_failure);
  const auto port16 = static_cast<std::uint16_t>(port);
  const pid_t pgid = child.pgid();
  asio::co_spawn(ex, probe_loop(rt, race, cancel, port_check, url, password, port16, pgid, limits, start),
                 ignore_failure);

  asio::steady_timer limit(ex);
  auto until_decided = [&](Resume r) {
    limit.expires_at(start + limits.limit);
    limit.async_wait([r](std::error_code) { r(); });
    race->wait(std::move(r));
  };
  co_await park(until_decided);
  limit.cancel();
  // Closed before the cancel and the notice's close below, so that failures these cause in the
  // losers cannot become the outcome.
  auto outcome = race->close();
  // The losers stop: a request in flight is interrupted too.
  cancel->cancel();
  notice->close();
  // Looked at before a sidecar that timed out is stopped: its own listener
  // would linger without a holder while it ends.
  std::optional<PortHolder> late;
  // A sidecar that could not bind because someone else holds the port
  // ends before any probe saw that listener.
  if (!port_check->ready()) late = co_await holder_later(rt, port16, pgid);
  if (!outcome) {
    if (auto stopped = child.kill(); !stopped)
      log::error(SERVER_TARGET, "Failed to stop unhealthy sidecar: " + stopped.error());
    outcome = fail("Sidecar health check timed out after " + short_duration(limits.limit));
  }
  // A foreign holder explains the failure better than a timeout or an early exit, so it replaces
  // their message.
  if (late && late->kind == PortHolder::Kind::Other) {
    port_check->set({PortCheck::Verdict::Taken, late->describe(), {}});
    outcome = fail(port_taken(port16, late->describe()));
  } else if (late) {
    // The outcome holds an error here: success needs a probe that saw the group's listener, and
    // that probe had set port_check before, leaving late empty.
    port_check->set({PortCheck::Verdict::Unconfirmed, {}, outcome->error()});
  }
  if (auto taken = port_check->wait_for(std::chrono::milliseconds(0));
      taken && taken->verdict == PortCheck::Verdict::Taken) {
    // Its port is someone else's: this sidecar can never serve.
    (void)child.kill();
  }
  // Published last, when port_check has its verdict on every path through this coroutine.
  result->set(HealthTask::Outcome(std::in_place, std::move(*outcome)));
}

}  // namespace

HealthTask start_health_task(Runtime& rt, std::string hostname, std::uint32_t port, std::string password,
                             CommandChild child, TerminationNotice::Receiver notice, HealthLimits limits) {
  auto result = std::make_shared<SharedResult<HealthTask::Outcome>>();
  auto port_check = std::make_shared<SharedResult<PortCheck>>();
  // The strand keeps health_main, probe_loop and watch_termination from running at the same time,
  // as the latter two are spawned on its executor.
  auto strand = asio::make_strand(rt.io());
  auto shared_notice = std::make_shared<TerminationNotice::Receiver>(std::move(notice));
  asio::co_spawn(strand,
                 health_main(rt, std::move(hostname), port, std::move(password), std::move(child), shared_notice,
                             limits, result, port_check),
                 [result, port_check](std::exception_ptr e) {
                   if (!e) return;
                   // health_main may have failed before setting either result, so both are set
                   // here and those waiting on them get an answer.
                   port_check->set({PortCheck::Verdict::Unconfirmed, {}, "the health task failed"});
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     result->set(fail(std::string(ex.what())));
                   } catch (...) {
                     result->set(fail(std::string("unknown failure")));
                   }
                 });
  return HealthTask(result, port_check);
}

std::string fixed_port_taken(std::uint16_t port, const std::string& holder) {
  return fmt::format("Failed to use port {} from {}: it is held by {}", port, PORT_VARIABLE, holder);
}

// A usable number in PORT_VARIABLE is taken as it is, or fails if anyone listens there. An unset
// variable or text such as 70000, 0 or 80a falls through to a port chosen by the system.
Result<SidecarPort> get_sidecar_port() {
  if (const char* v = std::getenv(PORT_VARIABLE)) {
    std::string_view s(v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    unsigned long value = 0;
    // Five digits are enough for 65535. Longer text still goes through the loop, where the value
    // may wrap, but ok stays false.
    bool ok = !s.empty() && s.size() <= 5;
    for (char c : s) {
      if (c < '0' || c > '9')
        ok = false;
      else
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 0 means "any port": it is chosen below, never handed on as port 0.
    if (ok && value > 0 && value <= 65535) {
      const auto port = static_cast<std::uint16_t>(value);
      // Without a sidecar yet, any listener there is someone else's.
      if (auto holder = holder_of(port, 0); holder.kind != PortHolder::Kind::Nobody)
        return fail(fixed_port_taken(port, holder.describe()));
      return SidecarPort{port, PortSource::Fixed};
    }
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("Failed to bind to find free port: " + errno_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket never
  // listens and is closed on return, so the sidecar can bind the port itself.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("Failed to bind to find free port: " + errno_text());
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("Failed to get local address: " + errno_text());
  return SidecarPort{ntohs(addr.sin_port), PortSource::Chosen};
}

}  // namespace halvi::sidecar
