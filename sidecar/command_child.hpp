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
struct KillChannel {
  std::mutex m;
  bool pending = false;        // a request waits in the slot
  bool receiver_gone = false;  // the supervisor has ended
  bool senders_gone = false;   // every CommandChild copy is gone
  Resume waiter;               // the supervisor, parked
  void wake(std::unique_lock<std::mutex>& lock);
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
