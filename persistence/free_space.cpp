#include "persistence/free_space.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/os_error.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

Result<void> check_free_space(const fs::path& dir, std::uint64_t needed) {
  const std::string& native = dir.native();
  if (native.find('\0') != std::string::npos) return fail("Storage path contains an invalid null byte");
  struct statvfs st {};
  if (::statvfs(native.c_str(), &st) != 0) return fail("Failed to inspect available storage: " + os_error(errno));
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
  std::uint64_t available = (frag != 0 && blocks > MAX / frag) ? MAX : blocks * frag;
  bool fits = needed <= MAX - SPACE_RESERVE;
  if (fits && available >= needed + SPACE_RESERVE) return {};
  return fail(
      fmt::format("Insufficient storage for safe persistence: need {} bytes plus {} bytes reserve, have {} bytes",
                  needed, SPACE_RESERVE, available));
}

StorageFacts storage_facts(const fs::path& dir) {
  StorageFacts facts;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) == 0) {
    facts.read_only = (st.f_flag & ST_RDONLY) != 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t blocks = st.f_bavail, frag = st.f_frsize;
    facts.available = (frag != 0 && blocks > MAX / frag) ? MAX : blocks * frag;
  }
  // The effective ids decide what open(2) allows, as for the save itself.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) facts.read_only = true;
    if (errno == EACCES || errno == EPERM) facts.denied = true;
  }
  return facts;
}

std::string save_failure_text(const StorageFacts& facts, std::string_view step_error) {
  if (facts.read_only) return "Failed to save the store: the data folder is on a read-only file system";
  if (facts.denied) return "Failed to save the store: the data folder does not allow this user to write in it";
  if (facts.available < SPACE_RESERVE)
    return fmt::format("Failed to save the store: the disk has less than {} MiB free", SPACE_RESERVE >> 20);
  return std::string(step_error);
}

Result<void> explain_save_failure(const fs::path& dir, Result<void> r) {
  if (r) return r;
  return fail(save_failure_text(storage_facts(dir), r.error()));
}

}  // namespace halvi::persistence
