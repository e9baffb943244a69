#pragma once
// Tests wait for a condition, never for a fixed time: a loaded machine makes
// any fixed pause too short, and an idle one makes it waste the run.
#include <chrono>
#include <thread>

namespace halvi::testing {

inline constexpr std::chrono::milliseconds WAIT_LIMIT{10000};

// Polls `condition` until it holds or `limit` has passed; answers whether it held.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = WAIT_LIMIT) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvi::testing
