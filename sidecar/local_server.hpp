#pragma once
// Starting the sidecar as the local server: its arguments and credentials,
// the task that forwards its output to the log, and the health task.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "sidecar/health.hpp"
#include "sidecar/launch.hpp"

namespace halvi::sidecar {

// The fixed user name of the sidecar's Basic authentication.
inline constexpr const char* SERVER_USERNAME = "halvi";

// The share of the log file the sidecar's output may take per start: a
// sidecar printing in a loop must not fill the disk the stores are saved on.
inline constexpr std::size_t SIDECAR_LOG_BUDGET = 16 * 1024 * 1024;

struct SidecarOptions {
  LaunchOptions launch;
  HealthLimits health;
  std::size_t log_budget = SIDECAR_LOG_BUDGET;
};

// Counts the file's share of the sidecar's records. Past the budget a record
// goes to standard error only; the file gets one line when that begins and,
// at `report`, one with the lines and bytes it did not get since.
class SidecarLogBudget {
 public:
  // The date, level and target the file adds to every line.
  static constexpr std::size_t LINE_OVERHEAD = 64;

  explicit SidecarLogBudget(std::size_t bytes) : budget_(bytes) {}
  void admit(log::Record& record);
  void report();

 private:
  std::size_t budget_;
  std::size_t used_ = 0;
  bool over_ = false;
  std::uint64_t dropped_lines_ = 0, dropped_bytes_ = 0;
};

struct LocalServer {
  CommandChild child;
  HealthTask health;
};

struct ServedSidecar {
  CommandChild child;
  TerminationNotice::Receiver terminated;
};

// The argument text after the program path.
std::string server_args(const std::string& hostname, std::uint32_t port);

// Starts the sidecar and its log task. Fails with "Failed to spawn CLI: ...".
Result<ServedSidecar> serve(App& app, const std::string& hostname, std::uint32_t port, const std::string& password,
                            const SidecarOptions& options = {});

// serve, then the health task; does not wait for the sidecar to be healthy.
Result<LocalServer> spawn_local_server(App& app, const std::string& hostname, std::uint32_t port,
                                       const std::string& password, const SidecarOptions& options = {});

// The log record for one event of the sidecar (span "sidecar", target "sidecar").
log::Record sidecar_log_record(const CommandEvent& event);

}  // namespace halvi::sidecar
