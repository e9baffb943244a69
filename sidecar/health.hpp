#pragma once
// The sidecar's health: one probe of "/global/health", the health task that
// waits for the first healthy answer, and the small start-up services
// around it (port choice, the database path the host watches).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.hpp"
#include "sidecar/async.hpp"
#include "sidecar/command_child.hpp"
#include "sidecar/events.hpp"

namespace halvi::sidecar {

struct HealthLimits {
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds interval{100};
};

// Interrupts a probe in flight (from any thread).
class ProbeCancel {
 public:
  void cancel();
  bool cancelled() const;
  // Used by check_health to be woken by cancel().
  void attach(void* multi);
  void detach();

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  void* multi_ = nullptr;
};

// One GET of "/global/health" resolved against `url`, with Basic auth when a
// password is given; true for a 2xx status. Never fails; blocks until an
// answer, a transport failure or `cancel`.
bool check_health(const std::string& url, const std::optional<std::string>& password, ProbeCancel* cancel = nullptr);

// "30s", "300ms", "1.5s".
std::string short_duration(std::chrono::milliseconds d);

using TerminationNotice = Oneshot<TerminatedPayload>;

// The health task's handle. join(): the outer error means the task itself
// failed (with the cause); the inner result is the health check's outcome.
class HealthTask {
 public:
  using Outcome = Result<Result<void>>;
  explicit HealthTask(std::shared_ptr<SharedResult<Outcome>> result) : result_(std::move(result)) {}
  asio::awaitable<Outcome> join() const { return result_->get(); }
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit) const { return result_->wait_for(limit); }

 private:
  std::shared_ptr<SharedResult<Outcome>> result_;
};

// Waits until the sidecar answers healthy, it ends first, or the limit
// passes (then it is asked to stop). Starts at once on `rt`.
HealthTask start_health_task(Runtime& rt, std::string hostname, std::uint32_t port, std::string password,
                             CommandChild child, TerminationNotice::Receiver notice, HealthLimits limits = {});

// OSTRAPOD_PORT when it reads as a port other than 0, else a free loopback port.
Result<std::uint16_t> get_sidecar_port();

}  // namespace halvi::sidecar
