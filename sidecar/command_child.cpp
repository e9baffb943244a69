#include "sidecar/command_child.hpp"

namespace halvi::sidecar {

void detail::KillChannel::wake(std::unique_lock<std::mutex>& lock) {
  Resume r = std::exchange(waiter, nullptr);
  lock.unlock();
  if (r) r();
}

detail::KillSenders::~KillSenders() {
  if (!channel) return;
  std::unique_lock lock(channel->m);
  channel->senders_gone = true;
  channel->wake(lock);
}

CommandChild::CommandChild(std::shared_ptr<detail::KillChannel> channel, std::shared_ptr<SupervisorEnd> end, pid_t pgid)
    : senders_(std::make_shared<detail::KillSenders>()), end_(std::move(end)), pgid_(pgid) {
  senders_->channel = std::move(channel);
}

Result<void> CommandChild::kill() const {
  auto& ch = *senders_->channel;
  std::unique_lock lock(ch.m);
  if (ch.receiver_gone) return fail("channel closed");
  if (ch.pending) return fail("no available capacity");
  ch.pending = true;
  ch.wake(lock);
  return {};
}

}  // namespace halvi::sidecar
