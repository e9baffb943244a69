#pragma once
// Whose listener answers a preview address: a preview only counts as a
// project's own when its listener is. The reading of the listening sockets
// and their holders is base/listeners.hpp.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/listeners.hpp"

namespace halvi::project {

using halvi::group_listening_ports;
using halvi::group_members;
using halvi::listener_holders;
using halvi::parse_tcp_table;
using halvi::read_tcp_listeners;
using halvi::TcpListener;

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
