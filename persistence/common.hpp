#pragma once
// Helpers shared by the store protocol, backups, assets and start-up repairs:
// the store name rule and side files, the free-space check and the streaming
// JSON validity test. File writes, digests and ids live in base/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/sha256.hpp"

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
Result<StorePaths> store_paths(const std::filesystem::path& dir, std::string_view name);

// The path with every symbolic link of its last part followed, also a link
// whose target does not exist (yet); a loop ends after 40 links.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Succeeds when `needed` plus the reserve is free for unprivileged users on
// the file system holding `dir`.
Result<void> check_free_space(const std::filesystem::path& dir, std::uint64_t needed);

// What the file system holding a store's directory allows now; read after a
// save failed, to tell the user the lasting cause instead of the step.
struct StorageFacts {
  bool read_only = false;                // mounted read-only (EROFS)
  bool denied = false;                   // the directory refuses our writes (EACCES)
  std::uint64_t available = UINT64_MAX;  // bytes free for unprivileged users
};
StorageFacts storage_facts(const std::filesystem::path& dir);

// The text of a failed save: a lasting cause in plain words, otherwise the
// failed step's own message.
std::string save_failure_text(const StorageFacts& facts, std::string_view step_error);

// `r` with its error explained by the state of `dir`.
Result<void> explain_save_failure(const std::filesystem::path& dir, Result<void> r);

// The validity test of a store file: exactly one JSON value with only
// whitespace around it, streamed through an 8 KiB buffer without building it.
// Its errors name byte positions only: store files can hold secrets.
/** How check_store_json() begins the answer for a store file it could not read. */
inline constexpr std::string_view STORE_OPEN_FAILED = "Failed to open persisted store: ";
Result<void> check_store_json(const std::filesystem::path& file);

// Records that `file` was just written whole, fsynced, by a writer whose
// output is valid by construction (the key-value store's save). Until the
// file changes, check_store_json() answers success for it without reading it: the
// commit of a large store then costs no second pass over its bytes.
void note_valid_file(const std::filesystem::path& file);

// Moves `source` onto `destination`, replacing it atomically.
Result<void> rotate(const std::filesystem::path& source, const std::filesystem::path& destination);

// Existence as the store protocol counts it: symbolic links followed, any
// failure to read the metadata counts as absent.
bool file_exists(const std::filesystem::path& path);

}  // namespace halvi::persistence
