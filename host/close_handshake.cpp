#include "host/close_handshake.hpp"

namespace halvi {

struct CloseHandshake::Wait {
  explicit Wait(asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool woken = false;  // touched on the strand only
};

struct CloseHandshake::State {
  State(Runtime& rt, Hooks hooks, std::chrono::milliseconds fallback)
      : rt(rt), hooks(std::move(hooks)), fallback(fallback), strand(asio::make_strand(rt.executor())) {}
  Runtime& rt;
  Hooks hooks;
  std::chrono::milliseconds fallback;
  std::atomic<bool> closing{false};
  std::atomic<bool> close_allowed{false};
  std::atomic<bool> listening{false};
  // Set on the main thread when the handshake ends; the hooks may refer to
  // what ended with it.
  bool gone = false;
  asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;
  // Only the handshake under way can be woken: an answer never carries a
  // wake-up into a later handshake, which would skip that page's flush.
  std::shared_ptr<Wait> current;
};

CloseHandshake::CloseHandshake(Runtime& rt, Hooks hooks, std::chrono::milliseconds fallback)
    : s_(std::make_shared<State>(rt, std::move(hooks), fallback)) {}

CloseHandshake::~CloseHandshake() {
  s_->gone = true;
  cancel();
}

bool CloseHandshake::closing() const { return s_->closing.load(); }
bool CloseHandshake::close_allowed() const { return s_->close_allowed.load(); }
bool CloseHandshake::listening() const { return s_->listening.load(); }

bool CloseHandshake::on_close_requested() {
  if (s_->close_allowed.exchange(false)) {
    s_->closing.store(false);
    return true;
  }
  if (!s_->listening.load()) return true;
  if (s_->closing.exchange(true)) return false;  // one handshake is under way
  auto wait = std::make_shared<Wait>(s_->strand);
  {
    std::lock_guard lock(s_->mutex);
    s_->current = wait;
  }
  if (s_->hooks.dispatch_before_close) s_->hooks.dispatch_before_close();
  asio::co_spawn(s_->strand, fallback(s_, wait), [](std::exception_ptr) {});
  return false;
}

asio::awaitable<void> CloseHandshake::fallback(std::shared_ptr<State> s, std::shared_ptr<Wait> wait) {
  if (!wait->woken) {
    wait->timer.expires_after(s->fallback);
    asio::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  {
    std::lock_guard lock(s->mutex);
    if (s->current == wait) s->current.reset();
  }
  if (!s->closing.load()) co_return;  // the page cancelled
  s->close_allowed.store(true);
  bool sent = false;
  if (s->hooks.send_close) {
    auto send = [s] { return !s->gone && s->hooks.send_close(); };
    sent = co_await s->rt.on_main(send);
  }
  if (!sent) {
    s->close_allowed.store(false);
    s->closing.store(false);
  }
}

void CloseHandshake::wake() {
  std::shared_ptr<Wait> wait;
  {
    std::lock_guard lock(s_->mutex);
    wait = s_->current;
  }
  if (!wait) return;
  asio::post(s_->strand, [wait] {
    wait->woken = true;
    wait->timer.cancel();
  });
}

void CloseHandshake::ready() {
  s_->close_allowed.store(true);
  wake();
}

void CloseHandshake::page_listening() { s_->listening.store(true); }

void CloseHandshake::page_gone() {
  s_->listening.store(false);
  // The page that was asked can no longer answer.
  if (s_->closing.load()) ready();
}

void CloseHandshake::cancel() {
  s_->close_allowed.store(false);
  s_->closing.store(false);
  wake();
}

}  // namespace halvi
