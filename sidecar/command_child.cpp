/*
 * Passes a stop request from any copy of CommandChild to the supervisor through a slot that holds
 * at most one. send fills the slot and wakes a stored waiter; the supervisor calls wait, then take
 * to learn what is there. The copies share one KillSenders, whose destructor reports that the last
 * has gone.
 */
#include "sidecar/command_child.hpp"

namespace halvi::sidecar {

// Expects the lock held and releases it before calling the waiter, because that callback may go on
// to take, which locks the same mutex.
void detail::KillChannel::wake(std::unique_lock<std::mutex>& lock) {
  Resume r = std::exchange(waiter_, nullptr);
  lock.unlock();
  if (r) r();
}

Result<void> detail::KillChannel::send() {
  std::unique_lock lock(m_);
  if (receiver_gone_) return fail("channel closed");
  if (pending_) return fail("no available capacity");
  pending_ = true;
  wake(lock);
  return {};
}

void detail::KillChannel::close_senders() {
  std::unique_lock lock(m_);
  senders_gone_ = true;
  wake(lock);
}

void detail::KillChannel::wait(Resume wake) {
  std::unique_lock lock(m_);
  if (pending_ || senders_gone_) {
    lock.unlock();
    wake();
  } else {
    waiter_ = std::move(wake);
  }
}

detail::KillChannel::Taken detail::KillChannel::take() {
  std::lock_guard lock(m_);
  waiter_ = nullptr;
  if (pending_) {
    pending_ = false;
    return Taken::Request;
  }
  return senders_gone_ ? Taken::SendersGone : Taken::Nothing;
}

void detail::KillChannel::close_receiver() {
  std::lock_guard lock(m_);
  receiver_gone_ = true;
  waiter_ = nullptr;
}

detail::KillSenders::~KillSenders() {
  if (channel) channel->close_senders();
}

CommandChild::CommandChild(std::shared_ptr<detail::KillChannel> channel, std::shared_ptr<SupervisorEnd> end, pid_t pgid)
    : senders_(std::make_shared<detail::KillSenders>()), end_(std::move(end)), pgid_(pgid) {
  senders_->channel = std::move(channel);
}

Result<void> CommandChild::kill() const { return senders_->channel->send(); }

}  // namespace halvi::sidecar
