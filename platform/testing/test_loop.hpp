#pragma once
// A stand-in main thread for headless tests: posted work runs on the test's
// own thread inside run_until_quit(), which returns on quit() — never sleeps.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/runtime.hpp"

namespace halvi::testing {

class TestLoop {
 public:
  explicit TestLoop(Runtime& rt) {
    rt.set_main_poster([this](std::function<void()> fn) { post(std::move(fn)); });
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void quit() {
    std::lock_guard lock(m_);
    quit_ = true;
    cv_.notify_one();
  }
  // Runs posted work until quit(); false when `limit` passed first.
  bool run_until_quit(std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_);
    while (true) {
      while (!q_.empty()) {
        auto fn = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
      if (quit_) {
        quit_ = false;
        return true;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && q_.empty() && !quit_) return false;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool quit_ = false;
};

}  // namespace halvi::testing
