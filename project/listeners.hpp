#pragma once
// Who listens where: the listening TCP sockets of this network namespace
// (/proc/net/tcp and tcp6) and the processes that hold them open. A preview
// address only counts as a project's own when its listener is.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace halvi::project {

struct TcpListener {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;

  bool operator==(const TcpListener&) const = default;
};

// The listening sockets of one /proc/net/tcp or tcp6 table.
std::vector<TcpListener> parse_tcp_table(std::string_view text);
// Both tables; none when neither can be read (nothing can be attributed).
std::optional<std::vector<TcpListener>> read_tcp_listeners(const std::filesystem::path& proc = "/proc");

// Live processes of the process group or session `pgid` (the project's own
// process leads both).
std::vector<pid_t> group_members(pid_t pgid, const std::filesystem::path& proc = "/proc");
// Ports on which the group's members listen, ascending, without repeats.
std::vector<std::uint16_t> group_listening_ports(pid_t pgid, const std::vector<TcpListener>& listeners,
                                                 const std::filesystem::path& proc = "/proc");
// Processes that hold a listening socket on the port open.
std::vector<pid_t> listener_holders(std::uint16_t port, const std::vector<TcpListener>& listeners,
                                    const std::filesystem::path& proc = "/proc");

enum class ListenerOwner {
  Project,  // held by the group, or by a process working inside the project
  Foreign,  // held by processes that are neither
  Unknown,  // no holder can be seen (another user's process, another namespace)
};
// Whose listener answers on the port. `pgid` 0 means no group of ours.
ListenerOwner listener_owner(std::uint16_t port, const std::vector<TcpListener>& listeners,
                             const std::filesystem::path& project, pid_t pgid = 0,
                             const std::filesystem::path& proc = "/proc");

}  // namespace halvi::project
