#pragma once
// A guard for a child's process group: the small program halvi-guard,
// started beside the group, ends it (SIGTERM, SIGKILL two seconds later)
// once the host is gone, however the host ended (exit, crash, SIGKILL, a
// kill by the host's name). The guard notices the host's end as the end of a
// pipe whose only write end the host holds; a byte on that pipe first means
// the host has ended the group itself, and the guard stands down.
//
// The guard is a program of its own, started with posix_spawn: nothing of
// the host runs after a fork, and it holds nothing of the host's but the
// pipe's read end (no other descriptor, no environment, "/" as its
// directory, a session of its own away from the host's terminal).
#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "base/fd.hpp"

namespace halvi {

inline constexpr const char* GROUP_GUARD_PROGRAM = "halvi-guard";

class GroupGuard {
 public:
  GroupGuard() = default;
  GroupGuard(GroupGuard&& other) noexcept;
  GroupGuard& operator=(GroupGuard&& other) noexcept;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  // As release().
  ~GroupGuard();

  // Starts `program` guarding group `pgid`. The error number on failure.
  static std::expected<GroupGuard, int> start(const std::filesystem::path& program, pid_t pgid);

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The group is gone: the guard must not signal its id, which may be
  // another group's by now. Waits for the guard.
  void stand_down();
  // Leaves the group to the guard, which ends it if it still lives, and
  // waits for the guard; true when the guard did its work to the end.
  bool release();

 private:
  enum class Ending { StandDown, Release };
  bool finish(Ending ending);

  pid_t pid_ = -1;
  UniqueFd write_end_;
};

}  // namespace halvi
