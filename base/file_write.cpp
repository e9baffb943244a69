#include "base/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"

namespace halvi {

namespace fs = std::filesystem;

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Result<void> sync_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, std::optional<fs::perms> mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto id = random_uuid();
  if (!id) return fail("Failed to create temporary file: " + id.error());
  fs::path temp = dir / ("." + target.filename().string() + "." + *id + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail("Failed to create temporary file: " + errno_text());
  auto undo = [&](std::string message) {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode) & 07777) != 0)
    return undo("Failed to set file mode: " + errno_text());
  if (auto w = write_all(fd.get(), bytes); !w) return undo("Failed to write temporary file: " + w.error());
  if (::fsync(fd.get()) != 0) return undo("Failed to sync temporary file: " + errno_text());
  if (::close(fd.release()) != 0) return undo("Failed to write temporary file: " + errno_text());
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return undo("Failed to move temporary file into place: " + errno_text());
  sync_dir(dir);
  return {};
}

}  // namespace halvi
