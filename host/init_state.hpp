#pragma once
// The start-up phases the page follows through await_initialization.
#include <memory>

#include "host/watch.hpp"
#include "platform/command_registry.hpp"

namespace halvi {

struct InitStep {
  enum class Phase { ServerWaiting, SqliteWaiting, Done };
  Phase phase = Phase::ServerWaiting;
  bool operator==(const InitStep&) const = default;
};

inline void to_json(Json& j, const InitStep& s) {
  const char* names[] = {"server_waiting", "sqlite_waiting", "done"};
  j = Json{{"phase", names[static_cast<int>(s.phase)]}};
}

using PhaseChannel = Watch<InitStep>;

// Managed state: the receiving side of the phase channel.
struct InitState {
  std::shared_ptr<PhaseChannel> phases;
};

}  // namespace halvi

HALVI_TS_RECORD(halvi::InitStep, "{ phase: \"server_waiting\" | \"sqlite_waiting\" | \"done\" }")
