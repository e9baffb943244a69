/*
 * Checks that permits are granted in arrival order, that impossible requests are refused and that
 * the limits hold under contention. Holder runs each request as a coroutine, notes the order of
 * grants and keeps the permits, so a test releases one by hand and polls again to see who follows.
 * The last test runs its requests on four threads instead.
 */
#include "persistence/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvi::persistence {
namespace {

// Single-threaded io_context: after poll() every task that can run has run,
// so "still waiting" is a fact, not a guess.
struct Holder {
  asio::io_context io;
  std::vector<FairSemaphore::Permit> held;
  std::vector<std::string> order;

  void take(FairSemaphore& sem, std::size_t n, std::string who) {
    asio::co_spawn(
        io,
        [this, &sem, n, who]() -> asio::awaitable<void> {
          auto p = co_await sem.acquire(n);
          EXPECT_TRUE(p.has_value()) << who;
          order.push_back(who);
          held.push_back(std::move(*p));
        },
        asio::detached);
  }
};

TEST(FairSemaphore, FifthRequestWaitsForARelease) {
  FairSemaphore sem(4);
  // Declared after the semaphore and so destroyed before it: permits still in held release into
  // it.
  Holder h;
  for (int i = 0; i < 5; ++i) h.take(sem, 1, std::to_string(i));
  h.io.poll();
  EXPECT_EQ(h.order, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(sem.waiting(), 1u);
  // release() takes the freed permit for the waiter at once, so available() stays 0; the poll only
  // resumes the coroutine.
  h.held.front().reset();
  h.io.poll();
  EXPECT_EQ(h.order.back(), "4");
  EXPECT_EQ(sem.available(), 0u);
  h.held.clear();
  EXPECT_EQ(sem.available(), 4u);
}

TEST(FairSemaphore, WaitingHeavyRequestHoldsBackLaterLightOnes) {
  FairSemaphore sem(64);
  Holder h;
  h.take(sem, 60, "first");
  h.take(sem, 64, "heavy");
  h.take(sem, 1, "light");  // 4 permits are free, but the heavy one came first
  h.io.poll();
  EXPECT_EQ(h.order, (std::vector<std::string>{"first"}));
  EXPECT_EQ(sem.waiting(), 2u);
  // All 64 are free now and "heavy" takes them, so "light" still finds none.
  h.held[0].reset();
  h.io.poll();
  EXPECT_EQ(h.order, (std::vector<std::string>{"first", "heavy"}));
  h.held[1].reset();
  h.io.poll();
  EXPECT_EQ(h.order, (std::vector<std::string>{"first", "heavy", "light"}));
}

TEST(FairSemaphore, RefusesMorePermitsThanItHolds) {
  FairSemaphore sem(4);
  asio::io_context io;
  bool refused = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { refused = !(co_await sem.acquire(5)).has_value(); }, asio::detached);
  // Returns because the refused request finishes without ever queueing.
  io.run();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sem.available(), 4u);
  EXPECT_EQ(sem.waiting(), 0u);
}

// Many threads, two semaphores taken in a fixed order, more requests than
// permits: every request finishes and the bounds hold throughout.
TEST(FairSemaphore, ManyContendingRequestsAllFinishWithinBounds) {
  FairSemaphore limit(4), bytes(64);
  asio::io_context io;
  std::atomic<int> inside{0}, weight_inside{0}, done{0};
  std::atomic<bool> over{false};
  constexpr int REQUESTS = 300;
  for (int i = 0; i < REQUESTS; ++i) {
    // Every seventh request needs all 64; the others need 1 to 30, such as 14 for i = 1.
    std::size_t weight = (i % 7 == 0) ? 64 : 1 + (i * 13) % 30;
    asio::co_spawn(
        io,
        [&, weight]() -> asio::awaitable<void> {
          // Slot first, then bytes: a holder of bytes never waits for a slot, so no cycle can
          // form.
          auto slot = co_await limit.acquire(1);
          auto b = co_await bytes.acquire(weight);
          if (++inside > 4) over = true;
          if ((weight_inside += static_cast<int>(weight)) > 64) over = true;
          // Goes back through the queue with the permits held, so that other requests get to run
          // meanwhile.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          weight_inside -= static_cast<int>(weight);
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), REQUESTS);
  EXPECT_FALSE(over.load());
  EXPECT_EQ(limit.available(), 4u);
  EXPECT_EQ(bytes.available(), 64u);
}

}  // namespace
}  // namespace halvi::persistence
