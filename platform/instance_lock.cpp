/*
 * Keeps two hosts from using one data directory by locking a file whose path is derived from that
 * directory. lock_data_directory() picks the place, take_instance_lock() opens and locks the file
 * and writes the process id, and a refusal carries either the holder or the cause for
 * lock_refusal_text(). The lock lasts as long as the returned descriptor stays open; the file
 * itself is left in place.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/sha256.hpp"

namespace halvi {

namespace fs = std::filesystem;

fs::path instance_lock_path(const std::optional<fs::path>& runtime_dir, const fs::path& data_dir,
                            std::string_view identifier) {
  if (!runtime_dir) return data_dir / ".instance.lock";
  // The runtime directory is shared by every data directory of the user;
  // the same data reached through a link is still the same data.
  std::error_code ec;
  // Resolves links in the part of the path that exists, so the data directory need not have been
  // created yet.
  fs::path resolved = fs::weakly_canonical(data_dir, ec);
  if (ec) resolved = data_dir.lexically_normal();
  // The first 16 hex digits keep the file name short while still telling directories apart.
  std::string digest = sha256_hex(resolved.string()).substr(0, 16);
  return *runtime_dir / (std::string(identifier) + "-" + digest + ".lock");
}

namespace {

// Accepts "1234" or "1234\n"; an empty file, "12x" or a number not above zero gives no holder, and
// the refusal then names none.
std::optional<pid_t> read_holder(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc{} || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<InstanceLock, LockRefusal> take_instance_lock(const fs::path& path) {
  auto unavailable = [&](std::string cause) {
    return std::unexpected(LockRefusal{.held = false, .holder = std::nullopt, .path = path, .cause = std::move(cause)});
  };
  if (auto made = create_dir_all(path.parent_path(), PRIVATE_DIR_MODE); !made) return unavailable(made.error());
  // No O_TRUNC: the holder's id must survive a refused taker's open.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd) return unavailable(os_error_text(errno));
  // A signal only means trying again. EWOULDBLOCK is the one error that proves another holder; the
  // rest count as unavailable, which permits the fallback to the data directory.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::unexpected(LockRefusal{.held = true, .holder = read_holder(fd.get()), .path = path, .cause = {}});
    return unavailable(os_error_text(errno));
  }
  (void)::fchmod(fd.get(), PRIVATE_FILE_MODE);
  // The id only names the holder in a refusal; the lock holds without it.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Without the truncation, "99\n" written over "12345\n" would leave "99\n45\n".
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return InstanceLock{std::move(fd), path};
}

std::expected<InstanceLock, LockRefusal> lock_data_directory(const fs::path& data_dir, std::string_view identifier) {
  std::optional<fs::path> runtime;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) runtime = fs::path(dir);
  }
  auto taken = take_instance_lock(instance_lock_path(runtime, data_dir, identifier));
  // A held lock must end the search: taking the one in the data directory instead would let a
  // second host run. Without a runtime directory, the second attempt would repeat the same path.
  if (taken || taken.error().held || !runtime) return taken;
  return take_instance_lock(instance_lock_path(std::nullopt, data_dir, identifier));
}

std::string lock_refusal_text(const LockRefusal& refusal, const fs::path& data_dir) {
  if (!refusal.held) return "Could not take the instance lock " + refusal.path.string() + ": " + refusal.cause;
  std::string by = refusal.holder ? " (process " + std::to_string(*refusal.holder) + ")" : "";
  return "Another instance is already running on the data in " + data_dir.string() + by +
         ", and without a session bus this launch cannot be handed to it; the instance lock is " +
         refusal.path.string();
}

}  // namespace halvi
