/*
 * A bounded queue between several senders and one receiver, built on coroutines that park instead
 * of blocking a thread. Both loops try their step under the lock and, if it cannot be done, park
 * with a callback that tests the same condition again before storing its Resume, so a change in
 * between is not missed. Each Resume is called after the lock is released, since the code it
 * resumes may take it.
 */
#include "sidecar/event_channel.hpp"

namespace halvi::sidecar {

using detail::EventChannelState;

std::pair<EventSender, EventStream> make_event_channel(size_t capacity) {
  auto s = std::make_shared<EventChannelState>();
  s->capacity = capacity;
  return {EventSender(s), EventStream(s)};
}

EventSender::EventSender(std::shared_ptr<EventChannelState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->m);
  ++s_->senders;
}

EventSender::EventSender(const EventSender& other) : EventSender(other.s_) {}

// Takes over the source's count without changing it; the source is left null, and its destructor
// then does nothing.
EventSender::EventSender(EventSender&& other) noexcept : s_(std::move(other.s_)) {}

EventSender::~EventSender() {
  if (!s_) return;
  Resume wake;
  {
    std::lock_guard lock(s_->m);
    if (--s_->senders == 0) wake = std::exchange(s_->receiver, nullptr);
  }
  if (wake) wake();
}

namespace {
// Free coroutines over the shared state: the handles may move while a call
// is suspended.
asio::awaitable<void> send_event(std::shared_ptr<EventChannelState> s, CommandEvent event) {
  while (true) {
    Resume wake;
    bool pushed = false;
    {
      std::lock_guard lock(s->m);
      if (s->receiver_gone) co_return;
      if (s->queue.size() < s->capacity) {
        // The event is moved only when it goes into the queue, so a sender that has to wait still
        // holds it.
        s->queue.push_back(std::move(event));
        wake = std::exchange(s->receiver, nullptr);
        pushed = true;
      }
    }
    if (pushed) {
      if (wake) wake();
      co_return;
    }
    auto until_room = [s](Resume r) {
      std::unique_lock lock(s->m);
      if (s->receiver_gone || s->queue.size() < s->capacity) {
        lock.unlock();
        r();
      } else {
        s->blocked_senders.push_back(std::move(r));
      }
    };
    co_await park(until_room);
  }
}

asio::awaitable<std::optional<CommandEvent>> next_event(std::shared_ptr<EventChannelState> s) {
  while (true) {
    Resume wake;
    std::optional<CommandEvent> out;
    {
      std::lock_guard lock(s->m);
      if (!s->queue.empty()) {
        out = std::move(s->queue.front());
        s->queue.pop_front();
        // One free place wakes one sender, the longest waiting. It tests for room again, as
        // another send may have been faster.
        if (!s->blocked_senders.empty()) {
          wake = std::move(s->blocked_senders.front());
          s->blocked_senders.pop_front();
        }
      } else if (s->senders == 0) {
        co_return std::nullopt;
      }
    }
    if (out) {
      if (wake) wake();
      co_return out;
    }
    auto until_event = [s](Resume r) {
      std::unique_lock lock(s->m);
      if (!s->queue.empty() || s->senders == 0) {
        lock.unlock();
        r();
      } else {
        s->receiver = std::move(r);
      }
    };
    co_await park(until_event);
  }
}

}  // namespace

asio::awaitable<void> EventSender::send(CommandEvent&& event) { return send_event(s_, std::move(event)); }

asio::awaitable<std::optional<CommandEvent>> EventStream::next() { return next_event(s_); }

EventStream::EventStream(std::shared_ptr<EventChannelState> s) : s_(std::move(s)) {}

EventStream::~EventStream() {
  if (!s_) return;
  std::deque<Resume> blocked;
  {
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
    s_->queue.clear();
    // Blocked senders find receiver_gone set when they resume and drop their events.
    blocked.swap(s_->blocked_senders);
  }
  for (auto& r : blocked) r();
}

}  // namespace halvi::sidecar
