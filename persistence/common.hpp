#pragma once
// Helpers shared by the store protocol, backups, assets and start-up repairs:
// the store name rule and side files, the free-space check, file digests,
// the streaming JSON validity test and crash-safe file replacement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace halvi::persistence {

// Bytes that must stay free beyond what a write needs.
inline constexpr std::uint64_t SPACE_RESERVE = 536'870'912;

// Accepts a bare file name ending in ".dat"; anything else (a directory part,
// "." or "..", another extension, a NUL byte) is "Invalid store name".
Result<std::string> store_name(std::string_view name);

// D/N with symbolic links resolved: the protocol's renames act on the file
// the link names, in that file's own directory, so the link itself stays.
struct StorePaths {
  std::filesystem::path dir;        // D
  std::filesystem::path store;      // D/N
  std::filesystem::path pending;    // D/.N.pending
  std::filesystem::path last_good;  // D/.N.last-good
};
Result<StorePaths> paths(const std::filesystem::path& dir, std::string_view name);

// The path with every symbolic link of its last part followed, also a link
// whose target does not exist (yet); a loop ends after 40 links.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Succeeds when `needed` plus the reserve is free for unprivileged users on
// the file system holding `dir`.
Result<void> space(const std::filesystem::path& dir, std::uint64_t needed);

// SHA-256 of the file's content as 64 lowercase hex digits, read in 1 MiB blocks.
Result<std::string> digest(const std::filesystem::path& file);
// SHA-256 of bytes in memory, same form.
std::string sha256_hex(std::string_view bytes);

// The validity test of a store file: exactly one JSON value with only
// whitespace around it, streamed through an 8 KiB buffer without building it.
// Its errors name byte positions only: store files can hold secrets.
Result<void> json(const std::filesystem::path& file);

// Records that `file` was just written whole, fsynced, by a writer whose
// output is valid by construction (the key-value store's save). Until the
// file changes, json() answers success for it without reading it: the
// commit of a large store then costs no second pass over its bytes.
void note_valid_file(const std::filesystem::path& file);

// Moves `source` onto `destination`, replacing it atomically.
Result<void> rotate(const std::filesystem::path& source, const std::filesystem::path& destination);

// Existence as the store protocol counts it: symbolic links followed, any
// failure to read the metadata counts as absent.
bool file_exists(const std::filesystem::path& path);

// fsync of a directory after renames in it; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// fsync of a file by path (opened read-only); the cause on failure.
Result<void> sync_file(const std::filesystem::path& file);

// write(2) until every byte is written (EINTR retried); the cause on failure.
Result<void> write_all(int fd, std::string_view bytes);

// Temp file in the same directory -> fsync -> rename -> fsync directory.
// `mode` sets the new file's permission bits (default 0666 less the umask).
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<std::filesystem::perms> mode = std::nullopt);

// A random version-4 UUID, hyphenated lowercase.
std::string random_uuid();

// The operating system's text for errno / an error code.
std::string os_error(int err);

}  // namespace halvi::persistence
