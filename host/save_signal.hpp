#pragma once
// A coalescing wake-up: any number of pokes while one is waiting cost one run
// of the action, `delay` after the first. Its state lives on one strand,
// where the waiter both checks for a poke and starts waiting, so a poke can
// never fall between the two and be lost.
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace halvi {

struct SaveSignal {
  explicit SaveSignal(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  bool pending = false;      // strand only
  bool closed = false;       // strand only
  asio::steady_timer timer;  // the waiter's wake-up; strand only
};

// From any thread: asks for a run, or (close) ends the waiter.
inline void notify(const std::shared_ptr<SaveSignal>& s, bool close) {
  asio::post(s->strand, [s, close] {
    if (close)
      s->closed = true;
    else if (s->pending)
      return;  // dropped: one is already waiting
    else
      s->pending = true;
    s->timer.cancel();
  });
}

// The waiter; spawn it on `signal->strand`.
inline asio::awaitable<void> run_on_signal(std::shared_ptr<SaveSignal> signal, std::chrono::milliseconds delay,
                                           std::function<void()> action) {
  for (;;) {
    if (signal->closed) co_return;
    if (!signal->pending) {
      signal->timer.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    signal->pending = false;
    asio::steady_timer wait(signal->strand, delay);
    co_await wait.async_wait(asio::use_awaitable);
    action();
  }
}

}  // namespace halvi
