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

// Who was found listening on the sidecar's port. Credentials go only to a
// listener of the sidecar's own process group.
struct PortCheck {
  enum class Verdict {
    Ours,         // the sidecar's group holds every listener on the port
    Taken,        // someone else listens there; `holder` says who
    Unconfirmed,  // the task ended first; `reason` is its failure
  };
  Verdict verdict = Verdict::Unconfirmed;
  std::string holder;  // "process 1234", "another user", ...
  std::string reason;
};

// The health task's handle. join(): the outer error means the task itself
// failed (with the cause); the inner result is the health check's outcome.
// port(): decided as soon as the port's listener is known, before the outcome.
class HealthTask {
 public:
  using Outcome = Result<Result<void>>;
  explicit HealthTask(std::shared_ptr<SharedResult<Outcome>> result,
                      std::shared_ptr<SharedResult<PortCheck>> port = std::make_shared<SharedResult<PortCheck>>())
      : result_(std::move(result)), port_(std::move(port)) {}
  asio::awaitable<Outcome> join() const { return result_->get(); }
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit) const { return result_->wait_for(limit); }
  asio::awaitable<PortCheck> port() const { return port_->get(); }
  std::optional<PortCheck> wait_for_port(std::chrono::milliseconds limit) const { return port_->wait_for(limit); }

 private:
  std::shared_ptr<SharedResult<Outcome>> result_;
  std::shared_ptr<SharedResult<PortCheck>> port_;
};

// Waits until the sidecar answers healthy, it ends first, or the limit
// passes (then it is asked to stop). No probe is sent before the sidecar's
// process group is seen holding the port's listener; a listener of anyone
// else ends the task at once (the sidecar is asked to stop). Starts at once
// on `rt`.
HealthTask start_health_task(Runtime& rt, std::string hostname, std::uint32_t port, std::string password,
                             CommandChild child, TerminationNotice::Receiver notice, HealthLimits limits = {});

// Where the port came from: a fixed port is the user's, never replaced.
enum class PortSource { Chosen, Fixed };
struct SidecarPort {
  std::uint16_t port = 0;
  PortSource source = PortSource::Chosen;
};

// The variable that fixes the sidecar's port.
inline constexpr const char* PORT_VARIABLE = "OSTRAPOD_PORT";

// OSTRAPOD_PORT when it reads as a port other than 0, else a free loopback
// port. A fixed port that something already listens on is refused, naming
// the holder ("Failed to use port 8080 from OSTRAPOD_PORT: it is held by
// process 1234").
Result<SidecarPort> get_sidecar_port();

// The text of a fixed port held by someone else.
std::string fixed_port_taken(std::uint16_t port, const std::string& holder);

}  // namespace halvi::sidecar
