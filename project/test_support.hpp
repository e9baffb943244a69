#pragma once
// Small helpers for the project tests over the shared temporary directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"

namespace halvi::project::testing {

using halvi::testing::TempDir;

using halvi::testing::file_text;
using halvi::testing::write_file;

// A loopback listener, held by this process or by a child that works in
// `cwd` and leads a session (and so a process group) of its own.
class Listener {
 public:
  explicit Listener(std::optional<std::filesystem::path> cwd = std::nullopt, std::uint16_t port = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (cwd) {
      pid_ = ::fork();
      if (pid_ == 0) {
        if (::chdir(cwd->c_str()) != 0 || ::setsid() < 0) ::_exit(1);
        int fd = listen_on(port);
        std::uint16_t bound = bound_port(fd);
        (void)!::write(ready[1], &bound, sizeof bound);
        ::pause();
        ::_exit(0);
      }
      if (::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    } else {
      fd_ = listen_on(port);
      port_ = bound_port(fd_);
    }
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  static int listen_on(std::uint16_t port) {
    // Close-on-exec: a project process started by the test must not inherit it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return -1;
    return fd;
  }
  static std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  int fd_ = -1;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace halvi::project::testing
