#pragma once
// Durable file writes: whole writes, fsync, and crash-safe replacement.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi {

// What the host writes for itself is the user's alone: store files hold
// server addresses with their credentials, and the machine may be shared.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Creates the directory and its missing parents with `mode` (less the umask);
// an existing directory is success and keeps its mode. The error is the cause
// only.
Result<void> create_dir_all(const std::filesystem::path& path, mode_t mode);

// write(2) until every byte is written (EINTR retried); the cause on failure.
Result<void> write_all(int fd, std::string_view bytes);

// fsync of a directory after renames in it; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// fsync of a file by path (opened read-only); the cause on failure.
Result<void> sync_file(const std::filesystem::path& file);

// Temp file in the same directory -> fsync -> rename -> fsync directory, so
// a crash leaves either the old content or the new, never a mix. A link,
// FIFO or device at the target is replaced, never written through. `mode`
// sets the new file's permission bits (default PRIVATE_FILE_MODE, whatever
// the umask); the temporary file is private from its creation.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<std::filesystem::perms> mode = std::nullopt);

// The step of that replacement that failed, and the cause, for callers that
// word their own errors. The temporary file is gone again by then.
enum class ReplaceStep { Create, SetMode, Write, Sync, Close, Rename };
struct ReplaceFailure {
  ReplaceStep step;
  std::string cause;
};
std::expected<void, ReplaceFailure> replace_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                        std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace halvi
