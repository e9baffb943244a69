#pragma once
// The crash-safe protocol around a store file's save: stage moves the old
// file aside as the pending copy, the key-value store writes the new file,
// commit keeps the old content as the last-good copy; recovery repairs what
// an interrupted or failed save left behind. All blocking.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "persistence/kv_store.hpp"

namespace halvi::persistence {

Result<void> stage_store_file(const std::filesystem::path& dir, std::string_view name);
Result<void> commit_store_file(const std::filesystem::path& dir, std::string_view name);
Result<void> recover_store_file(const std::filesystem::path& dir, std::string_view name);

// The host's own stores (the settings file) under the same protocol: open
// recovers the file first, save runs stage -> save -> commit and recovers
// on failure, so the previous content stays until a save succeeds. Opens
// and saves of these stores take turns.
inline constexpr const char* SETTINGS_STORE = "halvi.settings.dat";
Result<std::shared_ptr<KvStore>> open_protected_store(const std::filesystem::path& dir, std::string_view name);
Result<void> save_protected_store(const std::filesystem::path& dir, std::string_view name, const KvStore& store);

}  // namespace halvi::persistence
