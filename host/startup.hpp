#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "host/init_state.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "sidecar/health.hpp"
#include "sidecar/local_server.hpp"

namespace halvi {

struct LoadingLimits {
  std::chrono::milliseconds file_poll{150};
  std::chrono::milliseconds wait{4000};
};

// Starts of the sidecar on a port of our choice that someone else took
// first, before the start gives up.
inline constexpr int SIDECAR_PORT_ATTEMPTS = 3;

// What the start-up task has done outside itself; the real steps unless a
// test hands in its own.
struct StartupSteps {
  // Profile repair, configuration seeding and the command-line copy check.
  std::function<void(App&)> prepare_files;
  std::function<Result<sidecar::SidecarPort>()> choose_port;
  std::function<Result<sidecar::LocalServer>(App&, const std::string& hostname, std::uint32_t port,
                                             const std::string& password)>
      start_server;
  // Runs on the main thread.
  std::function<Result<void>(App&)> create_window;
  LoadingLimits loading;
};
// Reads the host's environment for the sidecar: made where the task is
// spawned (the setup hook, on the main thread).
StartupSteps real_startup_steps();

// The start-up task, spawned by the setup hook without waiting.
asio::awaitable<void> initialize(App& app, StartupSteps steps = real_startup_steps());

// One-shot "migration done" signal; fired or dropped at most once.
struct MigrationDone {
  std::mutex m;
  bool fired = false;
  bool dropped = false;
  std::vector<std::function<void()>> waiters;
  void fire();
};

// Waits for the migration (when the database was missing), then for the
// health check; only logs what happened.
asio::awaitable<void> loading_task(std::shared_ptr<MigrationDone> migration_done, std::function<bool()> db_file_exists,
                                   sidecar::HealthTask health, LoadingLimits limits = {});

// Each "sqlite-migration-progress" event moves the phase to sqlite-waiting;
// the done event fires the signal once. Once the phase is done it stays.
void migration_progress_listener(const Json& payload, PhaseChannel& phases, MigrationDone* done);

// await_initialization.
void register_startup_commands(ipc::CommandRegistry& reg);

}  // namespace halvi
