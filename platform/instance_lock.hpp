#pragma once
// One host per data directory where no session bus can tell a second launch
// to hand over: an advisory lock (flock) on a small file, held for the life
// of the process and let go by the kernel however the process ends.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace halvi {

struct InstanceLock {
  UniqueFd fd;  // close-on-exec: a child that outlives the host must not keep the lock
  std::filesystem::path path;
};

struct LockRefusal {
  // Another process holds the lock; false when the lock could not be taken
  // at all (no place to put its file), in which case `cause` says why.
  bool held = false;
  std::optional<pid_t> holder;  // as the holder wrote it, when it had done so
  std::filesystem::path path;
  std::string cause;
};

// The lock file for the data directory: in `runtime_dir` (the user's runtime
// directory) when given, named after the application and the data
// directory's resolved path, else ".instance.lock" in the data directory.
std::filesystem::path instance_lock_path(const std::optional<std::filesystem::path>& runtime_dir,
                                         const std::filesystem::path& data_dir, std::string_view identifier);

// Takes the lock at `path` without waiting: the file is created 0600 (its
// directory 0700 when missing) and holds the taker's process id.
std::expected<InstanceLock, LockRefusal> take_instance_lock(const std::filesystem::path& path);

// Takes the lock for the data directory: in $XDG_RUNTIME_DIR when that is an
// absolute directory, else (or when the file cannot be made there) in the
// data directory.
std::expected<InstanceLock, LockRefusal> lock_data_directory(const std::filesystem::path& data_dir,
                                                             std::string_view identifier);

// The text a refused launch prints.
std::string lock_refusal_text(const LockRefusal& refusal, const std::filesystem::path& data_dir);

}  // namespace halvi
