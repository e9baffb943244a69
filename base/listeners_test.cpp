/*
 * Checks port attribution in three ways: on table text from string literals, on real sockets of
 * the test process seen through the system's /proc, and on made-up /proc trees in a temporary
 * directory. The made-up trees cover situations that are hard to arrange for real, such as a
 * listener of another user. In them the inode number ties a table row to a process, so the same
 * number has to be given to listen() and process(). The tables reach the disk only in holder(), so
 * rows have to be added before it is called.
 */
#include "base/listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvi {
namespace {

namespace fs = std::filesystem;
using Kind = PortHolder::Kind;

TEST(Listeners, TcpTable) {
  // Two listeners (state 0A), one connection, one IPv6 listener, one broken line.
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0\n"
      "   2: 0100007F:1435 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0\n"
      "   3: garbage\n";
  // 0x1435 is 5173 and 0x0BB8 is 3000. Row 2 is on port 1435 too, but its state is 01, and row 3
  // has too few fields, so both are dropped.
  EXPECT_EQ(parse_tcp_table(v4), (std::vector<TcpListener>{{5173, 4242, 1000}, {3000, 17, 0}}));
  std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1 0\n";
  // The longer address makes no difference, because the port is read after the last colon: 0x1F90
  // is 8080.
  EXPECT_EQ(parse_tcp_table(v6), (std::vector<TcpListener>{{8080, 555, 1000}}));
  EXPECT_TRUE(parse_tcp_table("").empty());
}

// A listening socket of this test process, on the IPv4 or IPv6 loopback.
struct OwnListener {
  // Closing it ends the listening, so the object has to outlive the checks on its port.
  UniqueFd fd;
  std::uint16_t port = 0;

  explicit OwnListener(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, which lets bind pick a free one; getsockname then reads back the number
    // chosen.
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
};

// A live process group that holds no socket: the side of a program that
// did not open the listener.
struct SleepingGroup {
  SpawnedProcess p;
  // With a new process group the child is its own leader, so its pid can be passed as the group
  // id.
  SleepingGroup() {
    auto spawned = spawn_process({.argv = {"/bin/sleep", "30"},
                                  .env = current_environment(),
                                  .new_process_group = true,
                                  .stdout_mode = Output::Null,
                                  .stderr_mode = Output::Null});
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) p = std::move(*spawned);
  }
  ~SleepingGroup() {
    // kill would take 0 or a negative number as a whole group of processes, so it is called for a
    // real pid only. Waiting afterwards keeps the child from staying a zombie.
    if (p.pid > 0) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
  }
};

TEST(Listeners, ThePortOfAGroupsOwnListenerIsTheGroupsAndNoOtherGroups) {
  // Started before any listener is opened, so it cannot inherit one.
  SleepingGroup other;
  for (int family : {AF_INET, AF_INET6}) {
    OwnListener mine(family);
    // The list is a snapshot, so it is read after the socket has begun to listen.
    auto listeners = read_tcp_listeners();
    ASSERT_TRUE(listeners);
    auto ours = port_holder(mine.port, ::getpgrp(), *listeners);
    EXPECT_EQ(ours.kind, Kind::Group) << family;
    auto theirs = port_holder(mine.port, other.p.pid, *listeners);
    EXPECT_EQ(theirs.kind, Kind::Other) << family;
    // The sleeping group holds no socket, so the one process reported is this test.
    EXPECT_EQ(theirs.pids, std::vector<pid_t>{::getpid()}) << family;
    EXPECT_FALSE(theirs.other_user);
    EXPECT_EQ(theirs.describe(), "process " + std::to_string(::getpid()));
    EXPECT_EQ(port_holder(mine.port, 0, *listeners).kind, Kind::Other) << "no group: anyone's listener is foreign";
  }
  // Nothing listens on a port just released.
  std::uint16_t released = OwnListener(AF_INET).port;
  // The temporary listener was destroyed at the end of the statement above, so its socket is
  // closed before the tables are read again.
  EXPECT_EQ(port_holder(released, ::getpgrp(), *read_tcp_listeners()).kind, Kind::Nobody);
}

// A /proc of its own: tables, and processes with their group and sockets.
struct FakeProc {
  testing::TempDir dir;
  // The parser drops the first line unread, so without a header the first listener of a table
  // would be lost.
  std::string v4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::string v6 = v4;

  // Adds one row in state 0A to the table of the chosen family. The port is written in
  // hexadecimal, as the parser expects: 4096 becomes "1000".
  void listen(bool ipv6, std::uint16_t port, uid_t uid, std::uint64_t inode) {
    char line[256];
    std::snprintf(line, sizeof line, "   0: %s:%04X %s:0000 0A 00000000:00000000 00:00000000 00000000 %5u 0 %llu 1 0\n",
                  ipv6 ? "00000000000000000000000001000000" : "0100007F", port,
                  ipv6 ? "00000000000000000000000000000000" : "00000000", static_cast<unsigned>(uid),
                  static_cast<unsigned long long>(inode));
    (ipv6 ? v6 : v4) += line;
  }
  // The one number `pgrp` fills both the group and the session field: process(101, 100, ...)
  // writes "101 (proc) S 1 100 100 0", a live child in the group led by 100.
  void process(pid_t pid, pid_t pgrp, std::vector<std::uint64_t> sockets) {
    dir.write(std::to_string(pid) + "/stat",
              std::to_string(pid) + " (proc) S 1 " + std::to_string(pgrp) + " " + std::to_string(pgrp) + " 0\n");
    fs::create_directories(dir / (std::to_string(pid) + "/fd"));
    int n = 3;
    // The links point at nothing, which is enough: the code under test reads a link's text and
    // does not open it.
    for (auto inode : sockets)
      fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                         dir / (std::to_string(pid) + "/fd/" + std::to_string(n++)));
  }
  PortHolder holder(std::uint16_t port, pid_t pgid) {
    dir.write("net/tcp", v4);
    dir.write("net/tcp6", v6);
    auto listeners = read_tcp_listeners(dir.path());
    EXPECT_TRUE(listeners);
    // A failed EXPECT does not end the function, so an empty list stands in when the tables could
    // not be read.
    return port_holder(port, pgid, listeners.value_or(std::vector<TcpListener>{}), dir.path());
  }
};

// Each case asks who holds port 4096, seen from group 100.
TEST(Listeners, WhoHoldsAPortOfTheGroupsChoice) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::function<void(FakeProc&)> setup;
    Kind kind;
    std::vector<pid_t> pids;
    const char* text;
  } cases[] = {
      {"the group's IPv4 listener",
       [&](FakeProc& p) {
         p.listen(false, 4096, me, 11);
         p.process(100, 100, {11});
       },
       Kind::Group,
       {},
       ""},
      {"the group's IPv6 listener, held by a child of the leader",
       [&](FakeProc& p) {
         p.listen(true, 4096, me, 12);
         p.process(100, 100, {});
         // Process 101 belongs to the group through its group number, not its pid.
         p.process(101, 100, {12});
       },
       Kind::Group,
       {},
       ""},
      {"a foreign process of this user on IPv4",
       [&](FakeProc& p) {
         p.listen(false, 4096, me, 13);
         p.process(100, 100, {});
         p.process(200, 200, {13});
       },
       Kind::Other,
       {200},
       "process 200"},
      {"a foreign process on IPv6 beside the group's IPv4 listener",
       [&](FakeProc& p) {
         // Inode 14 is the group's and 15 is not; a single foreign listener is enough for Other.
         p.listen(false, 4096, me, 14);
         p.listen(true, 4096, me, 15);
         p.process(100, 100, {14});
         p.process(300, 300, {15});
       },
       Kind::Other,
       {300},
       "process 300"},
      {"another user's listener, whose holder cannot be seen",
       [&](FakeProc& p) {
         // A uid other than the effective one sets `other_user`. No process lists inode 16, just
         // as when descriptors cannot be read.
         p.listen(false, 4096, me + 1, 16);
         p.process(100, 100, {});
       },
       Kind::Other,
       {},
       "another user"},
      {"this user's listener held by nobody visible",
       [&](FakeProc& p) {
         // The uid is this user's and no process lists inode 17, so neither a user nor a pid can
         // be named.
         p.listen(true, 4096, me, 17);
         p.process(100, 100, {});
       },
       Kind::Other,
       {},
       "another program"},
      {"a listener on another port only",
       [&](FakeProc& p) {
         p.listen(false, 4097, me, 18);
         p.process(200, 200, {18});
       },
       Kind::Nobody,
       {},
       ""},
  };
  for (auto& c : cases) {
    // A fresh tree for each case, so that rows and processes do not carry over.
    FakeProc proc;
    c.setup(proc);
    auto h = proc.holder(4096, 100);
    EXPECT_EQ(h.kind, c.kind) << c.name;
    EXPECT_EQ(h.pids, c.pids) << c.name;
    // For Group and Nobody describe() would answer "another program", so its text is compared for
    // Other alone.
    if (c.kind == Kind::Other) {
      EXPECT_EQ(h.describe(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvi
