/*
 * Reads a file to its end into one growing string; the size from fstat allows an early refusal,
 * but the count of bytes actually read decides.
 */
#include "persistence/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/os_error.hpp"

namespace halvi::persistence {

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& file, std::uint64_t limit) {
  UniqueFd owner(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owner) return fail(os_error(errno));
  const int fd = owner.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string out;
  std::size_t used = 0;
  // The expected size plus one byte sees the end in a single read.
  std::size_t chunk = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  while (true) {
    if (used == out.size()) {
      std::size_t grow = std::max<std::size_t>(chunk, 1 << 16);
      // Leaves room for one byte past the limit, so an excess is seen: with limit 10 the buffer
      // gets 11 bytes, and an 11th byte read means nothing is returned. The maximum limit is left
      // out because adding 1 would wrap to 0.
      if (limit != std::numeric_limits<std::uint64_t>::max()) grow = std::min<std::uint64_t>(grow, limit + 1 - used);
      out.resize(used + grow);
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return std::nullopt;
  }
  // Cuts off the unread tail of the buffer.
  out.resize(used);
  return out;
}

}  // namespace halvi::persistence
