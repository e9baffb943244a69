#pragma once
// One checksummed backup per store, taken before images leave it and never
// overwritten while intact.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

// Blocking; serialised process-wide by STORE_BACKUP_LOCK.
Result<void> backup_store_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace halvi::persistence
