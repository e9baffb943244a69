/*
 * Replaces a file's content so that a reader opening the path gets either the old bytes or the new
 * ones. Until the rename succeeds the target stays untouched, and a later failure than the
 * temporary file's creation unlinks that file.
 */
#include "project/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace halvi::project {

namespace {
// Together with the process id, this keeps concurrent threads and processes off each other's
// temporary names.
std::atomic<unsigned> TEMP_COUNTER{0};

std::string errno_text() { return std::strerror(errno); }
}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  auto dir = path.parent_path();
  auto temp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), TEMP_COUNTER++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("Failed to create {}: {}", temp.string(), errno_text()));
  auto abandon = [&](std::string what) {
    // Built first, because close and unlink may overwrite errno.
    std::string message = fmt::format("{} {}: {}", what, temp.string(), errno_text());
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(message);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("Failed to write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon("Failed to sync");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to close {}: {}", temp.string(), errno_text()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string message = fmt::format("Failed to replace {}: {}", path.string(), errno_text());
    ::unlink(temp.c_str());
    return fail(message);
  }
  // Makes the rename itself durable; best effort, since the new content is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace halvi::project
