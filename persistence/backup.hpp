#pragma once
// One checksummed backup per store, taken before images leave it and never
// overwritten while intact.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

// Blocking; serialised process-wide by STORE_BACKUP_LOCK.
Result<void> backup_store_file(const std::filesystem::path& dir, std::string_view name);

// Sets one key of the store's backup to `value`, or removes it without one,
// keeping every other entry (the images the backup protects): for a secret
// that has left the store and must not stay behind in its backup. The new
// content goes through a staged file and a rename and gets a fresh checksum;
// no backup, or one without the key, is left as it is. Blocking; takes
// STORE_BACKUP_LOCK.
Result<void> rewrite_store_backup(const std::filesystem::path& dir, std::string_view name, const std::string& key,
                                  const std::optional<std::string>& value);

}  // namespace halvi::persistence
