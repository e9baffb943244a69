/*
 * Holds the running sidecar's stop handle and ends the sidecar on request or at the host's exit.
 * Taking the handle is what marks the stop: from then on a replacement is refused and a second
 * request finds nothing to do.
 */
#include "sidecar/server_state.hpp"

#include <signal.h>

#include "base/random.hpp"
#include "platform/log.hpp"

namespace halvi::sidecar {

namespace {
constexpr const char* TARGET = "halvi_lib";
}

bool ServerState::replace(CommandChild next) {
  std::lock_guard lock(mutex);
  if (!child) return false;
  // Both values are read before next is moved from.
  supervisor_end = next.supervisor_end();
  pgid = next.pgid();
  child = std::move(next);
  return true;
}

void kill_sidecar(App& app) {
  auto state = app.try_state<ServerState>();
  if (!state) {
    log::info(TARGET, "Server not running");
    return;
  }
  std::optional<CommandChild> child;
  {
    std::lock_guard lock(state->mutex);
    // Only the swap happens under the lock; the stop request is sent after it is released.
    child.swap(state->child);
  }
  if (!child) {
    log::info(TARGET, "Server state missing");
    return;
  }
  // "no available capacity" means a stop is already queued: it will happen.
  auto requested = child->kill();
  if (!requested && requested.error() == "channel closed") {
    log::info(TARGET, "Server already stopped");
    return;
  }
  log::info(TARGET, "Killed server");
}

bool stop_sidecar_at_exit(App& app, std::chrono::milliseconds limit, std::chrono::milliseconds after_kill) {
  kill_sidecar(app);
  auto state = app.try_state<ServerState>();
  if (!state) return true;
  // The handle is gone by now, so replace can no longer change supervisor_end or pgid.
  if (state->supervisor_end->wait_for(limit)) return true;
  // The supervisor has not reaped the leader yet, so the group id is still
  // the sidecar's.
  if (state->pgid > 0) {
    // A negative id signals the whole group. The guard above excludes 0, which would signal the
    // host's own group.
    log::warn(TARGET, "Sidecar still running at exit: killing its group");
    ::kill(-state->pgid, SIGKILL);
    if (state->supervisor_end->wait_for(after_kill)) return true;
  }
  log::warn(TARGET, "Sidecar still running at exit");
  return false;
}

Result<std::string> generate_password() {
  auto id = random_uuid();
  if (!id) return fail("Failed to generate password: " + id.error());
  return id;
}

}  // namespace halvi::sidecar
