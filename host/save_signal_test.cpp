/*
 * Drives run_on_signal with no delay and pokes it again as soon as each run has been counted,
 * which aims at the moment the waiter goes back to its timer. Closing it must then end the
 * coroutine, with one run per poke.
 */
#include "host/save_signal.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/runtime.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;

TEST(SaveSignal, APokeRightAfterARunIsNeverLostAndCloseEndsTheWaiter) {
  Runtime rt{4, 1};
  auto signal = std::make_shared<SaveSignal>(rt.executor());
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  auto action = [&] {
    std::lock_guard lock(m);
    ++runs;
    cv.notify_all();
  };
  auto waiter = asio::co_spawn(signal->strand, run_on_signal(signal, 0ms, action), asio::use_future);
  // Each poke lands while the waiter goes back to waiting after the last run.
  for (int round = 1; round <= 500; ++round) {
    notify(signal, false);
    std::unique_lock lock(m);
    // The predicate is looked at before sleeping, so a run that ended before this lock was taken
    // still counts.
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return runs >= round; })) << "the poke of round " << round << " was lost";
  }
  notify(signal, true);
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(runs, 500);
}

}  // namespace
}  // namespace halvi
