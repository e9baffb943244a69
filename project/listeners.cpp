/*
 * Decides who holds a listening port by testing each holder, first against the members of the
 * given process group, then by its working directory under `proc`.
 */
#include "project/listeners.hpp"

#include <algorithm>

#include "project/path_compare.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

ListenerOwner listener_owner(std::uint16_t port, const std::vector<TcpListener>& listeners, const fs::path& project,
                             pid_t pgid, const fs::path& proc) {
  auto holders = listener_holders(port, listeners, proc);
  if (holders.empty()) return ListenerOwner::Unknown;
  std::vector<pid_t> members;
  if (pgid > 0) members = group_members(pgid, proc);
  for (pid_t pid : holders) {
    if (std::find(members.begin(), members.end(), pid) != members.end()) return ListenerOwner::Project;
    // An unreadable link leaves this holder unmatched without ending the search; the loop goes on
    // to the next one.
    std::error_code ec;
    auto cwd = fs::read_symlink(proc / std::to_string(pid) / "cwd", ec);
    if (!ec && path_resolves_inside(project, cwd)) return ListenerOwner::Project;
  }
  return ListenerOwner::Foreign;
}

}  // namespace halvi::project
