#pragma once
// Room for a save: the free-space check before a write, and what the file
// system says after one failed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

// Bytes that must stay free beyond what a write needs.
inline constexpr std::uint64_t SPACE_RESERVE = 536'870'912;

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

}  // namespace halvi::persistence
