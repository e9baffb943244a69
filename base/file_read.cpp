#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/os_error.hpp"

namespace halvi {

namespace {

std::unexpected<FileReadError> os_failure(int err) { return std::unexpected(FileReadError{err, os_error(err)}); }

constexpr std::size_t CHUNK = 1 << 16;

// Reads until the end, `cap` bytes or a failure; `expected` is the size the
// file had when opened (0 when unknown, as for /proc files).
// What a read that reaches its cap answers.
enum class AtCap { Fail, Stop };

FileResult<std::string> read_from(int fd, std::uint64_t expected, std::uint64_t cap, AtCap at_cap) {
  const bool cap_is_error = at_cap == AtCap::Fail;
  std::string out;
  std::size_t used = 0;
  try {
    // The expected size plus one byte sees the end in a single read.
    if (expected < cap) out.reserve(static_cast<std::size_t>(expected) + 1);
    while (true) {
      if (used == out.size()) {
        std::uint64_t grow = std::max<std::uint64_t>(expected + 1 > used ? expected + 1 - used : 0, CHUNK);
        // One byte past a limit shows that the file is longer than it.
        std::uint64_t room = cap_is_error && cap < UINT64_MAX ? cap + 1 : cap;
        grow = std::min<std::uint64_t>(grow, room - used);
        if (grow == 0) break;
        out.resize(used + static_cast<std::size_t>(grow));
      }
      ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (cap_is_error && used > cap) return os_failure(EFBIG);
    }
  } catch (const std::bad_alloc&) {
    return os_failure(ENOMEM);
  } catch (const std::length_error&) {
    return os_failure(ENOMEM);
  }
  out.resize(used);
  if (used < expected && used < cap) return std::unexpected(FileReadError{0, "File changed while it was being read"});
  return out;
}

}  // namespace

FileResult<UniqueFd> open_regular_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{0, "Not a regular file"});
  return fd;
}

FileResult<std::string> read_file(const std::filesystem::path& file, std::uint64_t limit) {
  auto fd = open_regular_file(file);
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return os_failure(EFBIG);
  return read_from(fd->get(), size, limit, AtCap::Fail);
}

FileResult<std::string> read_text_prefix(const std::filesystem::path& file, std::size_t max_bytes) {
  auto fd = open_regular_file(file);
  if (!fd) return std::unexpected(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  return read_from(fd->get(), static_cast<std::uint64_t>(st.st_size), max_bytes, AtCap::Stop);
}

}  // namespace halvi
