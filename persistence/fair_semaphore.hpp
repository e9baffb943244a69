#pragma once
// A counting semaphore for coroutines on Asio that serves waiters strictly in
// arrival order: a waiting request for many permits holds back later requests
// for few, so a heavy request can never be starved. std::counting_semaphore
// blocks its thread and promises no order.
#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvi::persistence {

class FairSemaphore {
 public:
  // Held permits; released when destroyed. The semaphore must outlive it.
  class Permit {
   public:
    Permit() = default;
    Permit(FairSemaphore* owner, std::size_t count) : owner_(owner), count_(count) {}
    Permit(Permit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }
    void reset() {
      if (owner_) std::exchange(owner_, nullptr)->release(std::exchange(count_, 0));
    }
    std::size_t count() const { return count_; }

   private:
    FairSemaphore* owner_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit FairSemaphore(std::size_t permits) : total_(permits), available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Waits until `count` permits are free and every earlier waiter is served.
  // Fails at once for more permits than the semaphore has: it could never
  // be served and would block everyone behind it.
  asio::awaitable<Result<Permit>> acquire(std::size_t count) {
    if (count > total_) co_return fail("Failed to acquire permits: more than the semaphore holds");
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty() && available_ >= count) {
        available_ -= count;
        co_return Permit(this, count);
      }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, count](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto wake = [h, ex] { asio::post(ex, [h] { std::move (*h)(); }); };
          std::unique_lock lock(mutex_);
          // Permits may have come back between the check above and here.
          if (waiters_.empty() && available_ >= count) {
            available_ -= count;
            lock.unlock();
            wake();
            return;
          }
          waiters_.push_back({count, std::move(wake)});
        },
        asio::use_awaitable);
    // The permits were taken for this waiter by release().
    co_return Permit(this, count);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::size_t count;
    std::function<void()> wake;
  };

  void release(std::size_t count) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      available_ += count;
      while (!waiters_.empty() && available_ >= waiters_.front().count) {
        available_ -= waiters_.front().count;
        ready.push_back(std::move(waiters_.front().wake));
        waiters_.pop_front();
      }
    }
    for (auto& wake : ready) wake();
  }

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
};

}  // namespace halvi::persistence
