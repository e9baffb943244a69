#pragma once
// A latest-value channel: receivers see the most recent value and whether
// it changed since they last looked; quick changes coalesce to the latest.
#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace halvi {

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  void send(T value) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(m_);
      value_ = std::move(value);
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }

  // Changes the value in place when `change` answers true (the same as a
  // send); answering false leaves value and version alone.
  template <class F>
  bool update(F&& change) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(m_);
      if (!change(value_)) return false;
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
    return true;
  }

  // No sender is left: waiters stop waiting.
  void close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }

  // The current value and its version.
  std::pair<T, std::uint64_t> borrow() const {
    std::lock_guard lock(m_);
    return {value_, version_};
  }

  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

  // Resumes once the version differs from `seen` or the channel closed;
  // answers false when closed without a newer value.
  asio::awaitable<bool> changed(std::uint64_t seen) {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary: see Runtime::blocking.
    auto initiate = [this, seen, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [h, ex, this, seen] {
        bool newer;
        {
          std::lock_guard lock(m_);
          newer = version_ != seen;
        }
        asio::post(ex, [h, newer]() mutable { std::move (*h)(newer); });
      };
      std::unique_lock lock(m_);
      if (version_ != seen || closed_) {
        lock.unlock();
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                                        asio::use_awaitable);
  }

 private:
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace halvi
