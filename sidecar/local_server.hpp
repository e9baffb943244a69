#pragma once
// Starting the sidecar as the local server: its arguments and credentials,
// the task that forwards its output to the log, and the health task.
#include <cstdint>
#include <string>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "sidecar/health.hpp"
#include "sidecar/launch.hpp"

namespace halvi::sidecar {

// The fixed user name of the sidecar's Basic authentication.
inline constexpr const char* SERVER_USERNAME = "halvi";

struct SidecarOptions {
  LaunchOptions launch;
  HealthLimits health;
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
