/*
 * Links ports to processes by joining two views of /proc: the TCP tables give port, owner and
 * socket inode, and a process's fd directory holds links naming the inodes it has open. The tables
 * are parsed into a list that callers hand to the lookups, while the process side is read afresh
 * by each lookup. The two views come from different moments, so a process may vanish in between;
 * entries that cannot be read are skipped, not reported as errors. The proc root is a parameter,
 * so a directory of the same shape can take its place.
 */
#include "base/listeners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file_read.hpp"
#include "base/process.hpp"

namespace halvi {
namespace fs = std::filesystem;

namespace {

// /proc tables of a busy machine run to megabytes.
constexpr std::uint64_t PROC_TABLE_MAX_BYTES = 64 * 1024 * 1024;
constexpr std::string_view TCP_LISTEN_STATE = "0A";

// Takes digits only: a sign, a space or empty text gives nothing. for_each_pid relies on this to
// tell processes from entries such as "self" or "..".
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Calls `fn(pid)` for every numeric entry of /proc.
template <class Fn>
void for_each_pid(const fs::path& proc, Fn&& fn) {
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return;
  while (auto* entry = ::readdir(dir)) {
    auto pid = parse_unsigned(entry->d_name, 10);
    if (pid && *pid > 0) fn(static_cast<pid_t>(*pid));
  }
  ::closedir(dir);
}

// The socket inodes among a process's open descriptors.
template <class Fn>
void for_each_socket_inode(const fs::path& proc, pid_t pid, Fn&& fn) {
  std::string fd_dir = (proc / std::to_string(pid) / "fd").string();
  DIR* dir = ::opendir(fd_dir.c_str());
  // A process that has ended, or whose descriptors may not be read, simply yields no inodes.
  if (!dir) return;
  char target[64];
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // readlinkat writes no terminator; only the returned length bounds the text.
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    // "socket:[4242]" has 13 characters: skipping 8 and taking 13 - 9 = 4 leaves "4242".
    if (auto inode = parse_unsigned(link.substr(8, link.size() - 9), 10)) fn(*inode);
  }
  ::closedir(dir);
}

bool holds_any(const fs::path& proc, pid_t pid, const std::vector<std::uint64_t>& inodes) {
  bool found = false;
  for_each_socket_inode(proc, pid, [&](std::uint64_t inode) {
    found = found || std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
  });
  return found;
}

bool contains(const std::vector<std::uint64_t>& items, std::uint64_t item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

std::vector<TcpListener> parse_tcp_table(std::string_view text) {
  std::vector<TcpListener> out;
  bool header = true;
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moves on before the checks below, since their `continue` would otherwise meet the same line
    // again.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (std::exchange(header, false)) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t count = 0;
    // A run of spaces counts as one separator, and splitting stops at the tenth field, the inode.
    for (std::size_t i = 0; i < line.size() && count < 10;) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 10 || fields[3] != TCP_LISTEN_STATE) continue;
    auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port is hexadecimal: "0100007F:1435" gives 0x1435, which is 5173.
    auto port = parse_unsigned(fields[1].substr(colon + 1), 16);
    auto uid = parse_unsigned(fields[7], 10);
    auto inode = parse_unsigned(fields[9], 10);
    // One unusable field drops the whole line, as a listener can only be attributed through its
    // inode.
    if (!port || *port > 65535 || !uid || !inode || *inode == 0) continue;
    out.push_back({static_cast<std::uint16_t>(*port), *inode, static_cast<uid_t>(*uid)});
  }
  return out;
}

std::optional<std::vector<TcpListener>> read_tcp_listeners(const fs::path& proc) {
  std::optional<std::vector<TcpListener>> out;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = read_file(proc / table, PROC_TABLE_MAX_BYTES);
    if (!text) continue;
    // Created by the first readable table, so an empty list means that nothing listens, which
    // differs from having no answer.
    if (!out) out.emplace();
    auto found = parse_tcp_table(*text);
    out->insert(out->end(), found.begin(), found.end());
  }
  return out;
}

std::vector<pid_t> group_members(pid_t pgid, const fs::path& proc) {
  std::vector<pid_t> out;
  // Kernel threads report group 0, so without this check a `pgid` of 0 would match them instead of
  // nobody.
  if (pgid <= 0) return out;
  for_each_pid(proc, [&](pid_t pid) {
    auto stat = read_process_stat((proc / std::to_string(pid) / "stat").string());
    // The process may have ended since it was listed. Zombies (Z) and dead processes (X) keep
    // their group number but hold no descriptors.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return;
    if (stat->pgrp == pgid || stat->session == pgid) out.push_back(pid);
  });
  return out;
}

std::vector<std::uint16_t> group_listening_ports(pid_t pgid, const std::vector<TcpListener>& listeners,
                                                 const fs::path& proc) {
  std::vector<std::uint16_t> ports;
  if (listeners.empty()) return ports;
  for (pid_t pid : group_members(pgid, proc)) {
    for_each_socket_inode(proc, pid, [&](std::uint64_t inode) {
      for (const auto& l : listeners)
        if (l.inode == inode) ports.push_back(l.port);
    });
  }
  // `unique` removes neighbouring repeats only, hence the sort. Repeats arise when a socket is
  // shared after a fork, or when one port has both an IPv4 and an IPv6 listener.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::vector<pid_t> listener_holders(std::uint16_t port, const std::vector<TcpListener>& listeners,
                                    const fs::path& proc) {
  std::vector<std::uint64_t> inodes;
  for (const auto& l : listeners)
    if (l.port == port) inodes.push_back(l.inode);
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  for_each_pid(proc, [&](pid_t pid) {
    if (holds_any(proc, pid, inodes)) out.push_back(pid);
  });
  return out;
}

std::string PortHolder::describe() const {
  // This wins over any pids that were found, because the list may then be incomplete.
  if (other_user) return "another user";
  if (pids.empty()) return "another program";
  std::string text = pids.size() == 1 ? "process " : "processes ";
  for (std::size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
  return text;
}

PortHolder port_holder(std::uint16_t port, pid_t pgid, const std::vector<TcpListener>& listeners,
                       const fs::path& proc) {
  PortHolder out;
  std::vector<const TcpListener*> on_port;
  for (const auto& l : listeners)
    if (l.port == port) on_port.push_back(&l);
  if (on_port.empty()) return out;

  std::vector<pid_t> members = group_members(pgid, proc);
  // Every socket inode the group holds, whatever its port; only those on the asked port matter
  // below.
  std::vector<std::uint64_t> ours;
  for (pid_t pid : members) for_each_socket_inode(proc, pid, [&](std::uint64_t inode) { ours.push_back(inode); });
  std::vector<std::uint64_t> theirs;
  for (const auto* l : on_port) {
    // A socket shared by the group and an outside process counts as the group's.
    if (contains(ours, l->inode)) continue;
    theirs.push_back(l->inode);
    // Another user's descriptors cannot be read: the table's owner says it.
    if (l->uid != ::geteuid()) out.other_user = true;
  }
  if (theirs.empty()) {
    out.kind = PortHolder::Kind::Group;
    return out;
  }
  out.kind = PortHolder::Kind::Other;
  for_each_pid(proc, [&](pid_t pid) {
    // Descriptors are read a second time here, so members are left out by pid, even if one has
    // gained such a socket since the first walk.
    if (std::find(members.begin(), members.end(), pid) == members.end() && holds_any(proc, pid, theirs))
      out.pids.push_back(pid);
  });
  return out;
}

}  // namespace halvi
