#pragma once
// Small awaitable building blocks for the sidecar's tasks: parking a
// coroutine until something resumes it, a one-shot channel, and a value
// that many can wait for (asynchronously or, at exit, blocking).
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace halvi::sidecar {

// Resumes a parked coroutine on its own executor; callable from any thread,
// only the first call counts.
using Resume = std::function<void()>;

namespace detail {
// The initiation of park().
template <class Arm>
struct ParkInitiation {
  Arm arm;
  template <class H>
  void operator()(H handler) {
    // The operation holding `arm` dies when the coroutine resumes, maybe
    // before `arm` returns here: run it from this stack.
    Arm local = std::move(arm);
    auto ex = asio::get_associated_executor(handler);
    auto slot = std::make_shared<std::optional<H>>(std::move(handler));
    auto once = std::make_shared<std::atomic<bool>>(false);
    local(Resume([ex, slot, once] {
      if (once->exchange(true)) return;
      asio::post(ex, [slot] {
        H h = std::move(**slot);
        slot->reset();
        std::move(h)();
      });
    }));
  }
};
}  // namespace detail

// Suspends the calling coroutine until the Resume handed to `arm` is called.
// `arm` runs once the coroutine is suspended, so it may resume at once; it
// must touch nothing of the coroutine's after handing the Resume on (the
// coroutine may already run on another thread).
//
// `arm` must be named, not a temporary (see Runtime::blocking); the deleted
// overload makes a temporary a compile error.
template <class Arm>
auto park(Arm& arm) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      detail::ParkInitiation<std::remove_cvref_t<Arm>>{arm}, asio::use_awaitable);
}
template <class Arm>
void park(Arm&& arm) = delete;

// One value, set once, seen by every waiter.
template <class T>
class SharedResult {
 public:
  // False when a value was already set.
  bool set(T value) {
    std::vector<Resume> waiters;
    {
      std::lock_guard lock(m_);
      if (value_) return false;
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& r : waiters) r();
    return true;
  }

  bool ready() const {
    std::lock_guard lock(m_);
    return value_.has_value();
  }

  asio::awaitable<T> get() {
    auto until_set = [this](Resume r) {
      std::unique_lock lock(m_);
      if (value_) {
        lock.unlock();
        r();
      } else {
        waiters_.push_back(std::move(r));
      }
    };
    co_await park(until_set);
    std::lock_guard lock(m_);
    co_return *value_;
  }

  // Blocking wait (the host's final exit, tests); nullopt when `limit` passed.
  std::optional<T> wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
  std::vector<Resume> waiters_;
};

// A one-shot channel: one value from one sender to one receiver. The
// receiver learns when the sender went away without sending.
template <class T>
class Oneshot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    Resume waiter;
    void wake(std::unique_lock<std::mutex>& lock) {
      Resume r = std::move(waiter);
      waiter = nullptr;
      lock.unlock();
      if (r) r();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { release(); }
    // False when the receiver is gone or a value was already sent.
    bool send(T value) {
      if (!s_) return false;
      std::unique_lock lock(s_->m);
      bool ok = !s_->receiver_gone && !s_->value;
      if (ok) s_->value = std::move(value);
      s_->sender_gone = true;
      s_->wake(lock);
      s_.reset();
      return ok;
    }

   private:
    void release() {
      if (!s_) return;
      std::unique_lock lock(s_->m);
      s_->sender_gone = true;
      s_->wake(lock);
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (s_) close();
    }
    // The value, or nullopt when the sender went away without one (or the
    // receiver was closed meanwhile).
    asio::awaitable<std::optional<T>> receive() {
      auto s = s_;
      auto until_sent = [s](Resume r) {
        std::unique_lock lock(s->m);
        if (s->value || s->sender_gone || s->receiver_gone) {
          lock.unlock();
          r();
        } else {
          s->waiter = std::move(r);
        }
      };
      co_await park(until_sent);
      std::lock_guard lock(s->m);
      if (s->receiver_gone && !s->value) co_return std::nullopt;
      co_return std::exchange(s->value, std::nullopt);
    }
    // Gives up waiting; a later send fails.
    void close() {
      std::unique_lock lock(s_->m);
      s_->receiver_gone = true;
      s_->wake(lock);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace halvi::sidecar
