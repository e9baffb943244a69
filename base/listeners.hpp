#pragma once
// Who listens where: the listening TCP sockets of this network namespace
// (/proc/net/tcp and tcp6) and the processes that hold them open. An address
// only counts as a program's own when the listener behind it is held by that
// program's processes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvi {

struct TcpListener {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;  // the socket's owner

  bool operator==(const TcpListener&) const = default;
};

// The listening sockets of one /proc/net/tcp or tcp6 table.
std::vector<TcpListener> parse_tcp_table(std::string_view text);
// Both tables; none when neither can be read (nothing can be attributed).
std::optional<std::vector<TcpListener>> read_tcp_listeners(const std::filesystem::path& proc = "/proc");

// Live processes of the process group or session `pgid` (a group started
// with a leader of its own leads both).
std::vector<pid_t> group_members(pid_t pgid, const std::filesystem::path& proc = "/proc");
// Ports on which the group's members listen, ascending, without repeats.
std::vector<std::uint16_t> group_listening_ports(pid_t pgid, const std::vector<TcpListener>& listeners,
                                                 const std::filesystem::path& proc = "/proc");
// Processes that hold a listening socket on the port open.
std::vector<pid_t> listener_holders(std::uint16_t port, const std::vector<TcpListener>& listeners,
                                    const std::filesystem::path& proc = "/proc");

// Whose listeners are on a port, from the side of process group `pgid`.
struct PortHolder {
  enum class Kind {
    Nobody,  // nothing listens on the port
    Group,   // every listener on it is held by the group
    Other,   // at least one is not
  };
  Kind kind = Kind::Nobody;
  // For Other: the processes outside the group seen holding a listener, and
  // whether a listener belongs to another user (whose processes cannot be
  // seen).
  std::vector<pid_t> pids;
  bool other_user = false;

  // "process 1234", "processes 1, 2", "another user", "another program".
  std::string describe() const;
};
// `pgid` 0 means no group: any listener is someone else's.
PortHolder port_holder(std::uint16_t port, pid_t pgid, const std::vector<TcpListener>& listeners,
                       const std::filesystem::path& proc = "/proc");

}  // namespace halvi
