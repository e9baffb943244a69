#pragma once
// Negotiates a window close with the page so it can flush its stores first.
// Once the page listens for it, every close request is held back unless the
// page allowed it; the first held-back request asks the page
// ("halvi:before-close") and starts a fallback that closes the window anyway
// after a time-out. Before the page listens (it is still loading), nothing
// could answer: a close proceeds at once.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime.hpp"

namespace halvi {

class CloseHandshake {
 public:
  struct Hooks {
    std::function<void()> dispatch_before_close;  // runs the page's before-close event
    std::function<bool()> send_close;             // a new close request; false when it can't be sent
  };

  CloseHandshake(Runtime& rt, Hooks hooks, std::chrono::milliseconds fallback = std::chrono::seconds(8));
  // A fallback still waiting ends without sending a close.
  ~CloseHandshake();
  CloseHandshake(const CloseHandshake&) = delete;
  CloseHandshake& operator=(const CloseHandshake&) = delete;

  // On every close request (main thread): true lets the close proceed.
  bool on_close_requested();
  // The page is ready: the close may proceed (also a close not yet asked for).
  void ready();
  // The page wants the window to stay.
  void cancel();
  // The page handles "halvi:before-close" from now on.
  void page_listening();
  // The page's document is gone (another one loads): until the new one
  // listens, a close proceeds at once; one waiting for the old page goes on.
  void page_gone();

  bool closing() const;
  bool close_allowed() const;
  bool listening() const;

 private:
  struct Wait;
  // Shared with the fallback, which may run after the handshake is gone.
  struct State;
  static asio::awaitable<void> fallback(std::shared_ptr<State> s, std::shared_ptr<Wait> wait);
  void wake();

  std::shared_ptr<State> s_;
};

}  // namespace halvi
