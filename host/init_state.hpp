#pragma once
// The start-up phases the page follows through await_initialization.
#include <memory>

#include "host/watch.hpp"
#include "platform/command_registry.hpp"
#include "platform/record.hpp"

namespace halvi {

struct InitStep {
  enum class Phase { ServerWaiting, SqliteWaiting, Done };
  Phase phase = Phase::ServerWaiting;
  bool operator==(const InitStep&) const = default;
};
HALVI_ENUM(InitStep::Phase, {InitStep::Phase::ServerWaiting, "server_waiting"},
           {InitStep::Phase::SqliteWaiting, "sqlite_waiting"}, {InitStep::Phase::Done, "done"})

using PhaseChannel = Watch<InitStep>;

// Managed state: the receiving side of the phase channel.
struct InitState {
  std::shared_ptr<PhaseChannel> phases;
};

}  // namespace halvi

HALVI_ENUM_TS_INLINE(halvi::InitStep::Phase)

namespace halvi {
HALVI_RECORD(InitStep, WriteOnly, field("phase", &InitStep::phase))
}
