#include "host/close_handshake.hpp"

namespace halvi {

struct CloseHandshake::Wait {
  explicit Wait(asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool woken = false;  // touched on the strand only
};

CloseHandshake::CloseHandshake(Runtime& rt, Hooks hooks, std::chrono::milliseconds fallback)
    : rt_(rt), hooks_(std::move(hooks)), fallback_(fallback), strand_(asio::make_strand(rt.executor())) {}

bool CloseHandshake::on_close_requested() {
  if (close_allowed_.exchange(false)) {
    closing_.store(false);
    return true;
  }
  if (closing_.exchange(true)) return false;  // one handshake is under way
  auto wait = std::make_shared<Wait>(strand_);
  {
    std::lock_guard lock(mutex_);
    current_ = wait;
  }
  if (hooks_.dispatch_before_close) hooks_.dispatch_before_close();
  asio::co_spawn(strand_, fallback(wait), [](std::exception_ptr) {});
  return false;
}

asio::awaitable<void> CloseHandshake::fallback(std::shared_ptr<Wait> wait) {
  if (!wait->woken) {
    wait->timer.expires_after(fallback_);
    asio::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  {
    std::lock_guard lock(mutex_);
    if (current_ == wait) current_.reset();
  }
  if (!closing_.load()) co_return;  // the page cancelled
  close_allowed_.store(true);
  bool sent = false;
  if (hooks_.send_close) {
    auto send = [hook = hooks_.send_close] { return hook(); };
    sent = co_await rt_.on_main(send);
  }
  if (!sent) {
    close_allowed_.store(false);
    closing_.store(false);
  }
}

void CloseHandshake::wake() {
  std::shared_ptr<Wait> wait;
  {
    std::lock_guard lock(mutex_);
    wait = current_;
  }
  if (!wait) return;
  asio::post(strand_, [wait] {
    wait->woken = true;
    wait->timer.cancel();
  });
}

void CloseHandshake::ready() {
  close_allowed_.store(true);
  wake();
}

void CloseHandshake::cancel() {
  close_allowed_.store(false);
  closing_.store(false);
  wake();
}

}  // namespace halvi
