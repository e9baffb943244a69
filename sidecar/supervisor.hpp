#pragma once
// Looking after a started sidecar child: two pipe readers turn its output
// into events, and a supervisor watches for its exit and carries out stop
// requests (SIGTERM to the process group, SIGKILL after the grace period).
#include <chrono>

#include "base/group_guard.hpp"
#include "base/process.hpp"
#include "platform/runtime.hpp"
#include "sidecar/command_child.hpp"
#include "sidecar/event_channel.hpp"

namespace halvi::sidecar {

struct SupervisorLimits {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds kill_grace{2000};
};

// Lines longer than this are delivered in pieces, so one endless line
// cannot exhaust the host's memory.
inline constexpr size_t MAX_LINE_BYTES = 1 << 20;

struct SupervisedChild {
  EventStream events;
  CommandChild child;
};

// Takes ownership of `process` (a process-group leader with both outputs
// piped) and of the guard of its group, and starts its readers and
// supervisor on `rt`. The guard stands down once the group is gone.
SupervisedChild supervise(Runtime& rt, SpawnedProcess process, SupervisorLimits limits = {}, GroupGuard guard = {});

}  // namespace halvi::sidecar
