#pragma once
// The child's bounded event channel: several senders (the two pipe readers
// and the supervisor), one receiver. Senders wait while it is full; once the
// receiver is gone their sends are dropped, so the pipes keep draining. The
// stream ends after every sender is gone and the buffer is empty.
#include <asio.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "sidecar/async.hpp"
#include "sidecar/events.hpp"

namespace halvi::sidecar {

inline constexpr size_t EVENT_CHANNEL_CAPACITY = 256;

namespace detail {
struct EventChannelState {
  std::mutex m;
  std::deque<CommandEvent> queue;
  size_t capacity = EVENT_CHANNEL_CAPACITY;
  int senders = 0;
  bool receiver_gone = false;
  Resume receiver;
  std::deque<Resume> blocked_senders;
};
}  // namespace detail

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventChannelState> s);
  EventSender(const EventSender& other);
  EventSender(EventSender&&) noexcept;
  EventSender& operator=(const EventSender&) = delete;
  EventSender& operator=(EventSender&&) = delete;
  ~EventSender();

  // Waits while the channel is full; drops the event when the receiver is gone.
  // Pass a named event (no temporaries in co_await expressions, see park).
  asio::awaitable<void> send(CommandEvent&& event);

 private:
  std::shared_ptr<detail::EventChannelState> s_;
};

class EventStream {
 public:
  explicit EventStream(std::shared_ptr<detail::EventChannelState> s);
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  ~EventStream();

  // The next event, or nullopt once every sender is gone.
  asio::awaitable<std::optional<CommandEvent>> next();

 private:
  std::shared_ptr<detail::EventChannelState> s_;
};

std::pair<EventSender, EventStream> make_event_channel(size_t capacity = EVENT_CHANNEL_CAPACITY);

}  // namespace halvi::sidecar
