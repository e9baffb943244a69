#pragma once
// The crash-safe protocol around a store file's save: stage moves the old
// file aside as the pending copy, the key-value store writes the new file,
// commit keeps the old content as the last-good copy; recovery repairs what
// an interrupted or failed save left behind. All blocking.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace halvi::persistence {

Result<void> stage_store_file(const std::filesystem::path& dir, std::string_view name);
Result<void> commit_store_file(const std::filesystem::path& dir, std::string_view name);
Result<void> recover_store_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace halvi::persistence
