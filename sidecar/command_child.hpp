#pragma once
// The sidecar's stop handle. Copies share one kill channel with a single
// slot; the supervisor reads it. `kill` only queues a request.
#include <sys/types.h>

#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "sidecar/async.hpp"

namespace halvi::sidecar {

namespace detail {
// One slot for a stop request from the CommandChild copies to the
// supervisor, and whether either side has gone. Any thread may call it.
class KillChannel {
 public:
  enum class Taken { Nothing, Request, SendersGone };

  // A request into the slot. Fails with "channel closed" (the supervisor
  // has ended) or "no available capacity" (one is waiting).
  Result<void> send();
  // Every CommandChild copy is gone.
  void close_senders();

  // The supervisor's side: `wake` is called once a request or the senders'
  // end is there (at once when one already is) or when it is dropped.
  void wait(Resume wake);
  // What is there; a request is taken out of the slot. Forgets the waiter.
  Taken take();
  // The supervisor has ended: later requests fail.
  void close_receiver();

 private:
  void wake(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  bool pending_ = false;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
  Resume waiter_;
};
// Marks the channel closed for the supervisor when the last copy goes.
struct KillSenders {
  std::shared_ptr<KillChannel> channel;
  ~KillSenders();
};
}  // namespace detail

// Set once the supervisor has ended (its final event sent, child released).
using SupervisorEnd = SharedResult<bool>;

class CommandChild {
 public:
  CommandChild(std::shared_ptr<detail::KillChannel> channel, std::shared_ptr<SupervisorEnd> end, pid_t pgid = -1);

  // Queues a stop request without waiting. Fails with "channel closed"
  // (the supervisor has ended) or "no available capacity" (one is waiting).
  Result<void> kill() const;

  // Lets the host's final exit wait until the stop has been carried out.
  const std::shared_ptr<SupervisorEnd>& supervisor_end() const { return end_; }
  // The child's process group; the supervisor reaps its leader, so the id
  // is the child's until the supervisor has ended.
  pid_t pgid() const { return pgid_; }

 private:
  std::shared_ptr<detail::KillSenders> senders_;
  std::shared_ptr<SupervisorEnd> end_;
  pid_t pgid_ = -1;
};

}  // namespace halvi::sidecar
