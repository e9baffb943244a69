// halvi-guard PGID: ends process group PGID once the host that started it is
// gone. Descriptor 3 is the read end of a pipe whose write end only the host
// holds: a byte means the host has ended the group itself; the pipe's end
// without one means the host is gone, whichever way it went. Then the group
// gets SIGTERM, and SIGKILL if anything of it still lives two seconds later.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/process.hpp"

namespace {

constexpr int WATCHED = 3;
constexpr int GRACE_STEPS = 100;  // of 20 ms

void pause_step() {
  timespec step{0, 20 * 1000 * 1000};
  while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
  }
}

int end_group(pid_t pgid) {
  // An empty group is checked before each signal: its id may come to
  // another group once nothing of it is left.
  if (!halvi::process_group_alive(pgid)) return 0;
  ::kill(-pgid, SIGTERM);
  for (int i = 0; i < GRACE_STEPS; ++i) {
    pause_step();
    if (!halvi::process_group_alive(pgid)) return 0;
  }
  ::kill(-pgid, SIGKILL);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t pgid = 0;
  std::string_view text = argc == 2 ? argv[1] : "";
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pgid);
  // Group 1 would be init's, and kill(-1) every process there is.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pgid <= 1) {
    const char usage[] = "usage: halvi-guard PGID (the host starts it, with a pipe as descriptor 3)\n";
    (void)!::write(2, usage, sizeof usage - 1);
    return 2;
  }
  char word;
  ssize_t n;
  do {
    n = ::read(WATCHED, &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return 0;  // stood down
  if (n < 0) return 2;   // nothing watched: no host's end to act on
  return end_group(pgid);
}
