#include "persistence/store_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "persistence/free_space.hpp"
#include "persistence/store_json.hpp"
#include "persistence/store_paths.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

Result<void> create_dir(const fs::path& dir) {
  if (auto made = create_dir_all(dir, PRIVATE_DIR_MODE); !made)
    return fail("Failed to create store directory: " + made.error());
  return {};
}

// The "{}" marker goes through a temp file and a rename: an empty pending
// copy left by a crash would otherwise become an empty store file that
// fails every later load.
Result<void> write_marker(const fs::path& pending) {
  auto written = replace_file_atomic(pending, "{}");
  if (written) return {};
  if (written.error().step == ReplaceStep::Sync)
    return fail("Failed to sync persisted store recovery marker: " + written.error().cause);
  return fail("Failed to create persisted store recovery marker: " + written.error().cause);
}

Result<void> stage(const fs::path& dir, std::string_view name) {
  TRY(create_dir(dir));
  auto p = TRY(store_paths(dir, name));
  TRY(create_dir(p.dir));
  if (file_exists(p.pending)) TRY(recover_store_file(dir, name));
  if (!file_exists(p.store)) return write_marker(p.pending);
  struct stat st {};
  if (::stat(p.store.c_str(), &st) != 0) return fail("Failed to inspect persisted store: " + os_error(errno));
  TRY(check_free_space(p.dir, static_cast<std::uint64_t>(st.st_size)));
  if (::rename(p.store.c_str(), p.pending.c_str()) != 0)
    return fail("Failed to stage persisted store recovery: " + os_error(errno));
  // A store from before files were private keeps its content as the side
  // copies; they must not stay readable by others either. Not being able to
  // narrow a file we may not own is no reason to refuse the save.
  (void)::chmod(p.pending.c_str(), PRIVATE_FILE_MODE);
  return {};
}

}  // namespace

Result<void> stage_store_file(const fs::path& dir, std::string_view name) {
  return explain_save_failure(dir, stage(dir, name));
}

Result<void> commit_store_file(const fs::path& dir, std::string_view name) {
  auto p = TRY(store_paths(dir, name));
  if (auto valid = check_store_json(p.store); !valid) {
    (void)recover_store_file(dir, name);
    return valid;
  }
  if (file_exists(p.pending)) TRY(rotate(p.pending, p.last_good));
  sync_dir(p.dir);
  return {};
}

Result<void> recover_store_file(const fs::path& dir, std::string_view name) {
  TRY(create_dir(dir));
  auto p = TRY(store_paths(dir, name));
  TRY(create_dir(p.dir));
  // Every move below is one rename(2) onto its destination, never a delete
  // followed by a rename: a crash in between would leave no content at all,
  // and the next recovery would answer success over an empty store.
  if (file_exists(p.pending)) {
    if (file_exists(p.store) && check_store_json(p.store)) return rotate(p.pending, p.last_good);
    TRY(rotate(p.pending, p.store));
  }
  // A store that cannot be read is not corrupt (its content may be sound):
  // it answers the system's reason and nothing is moved over it.
  struct stat st {};
  if (::stat(p.store.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(std::string(STORE_OPEN_FAILED) + os_error(errno));
  }
  auto valid = check_store_json(p.store);
  if (valid) return {};
  if (valid.error().starts_with(STORE_OPEN_FAILED)) return valid;
  if (!file_exists(p.last_good)) return fail("Persisted store is corrupt and no recovery copy is available");
  TRY(rotate(p.last_good, p.store));
  if (auto again = check_store_json(p.store); !again)
    return fail("Persisted store recovery copy is invalid: " + again.error());
  return {};
}

namespace {
std::mutex& protected_stores() {
  static std::mutex m;
  return m;
}
}  // namespace

Result<std::shared_ptr<KvStore>> open_protected_store(const fs::path& dir, std::string_view name) {
  std::lock_guard lock(protected_stores());
  auto p = TRY(store_paths(dir, name));
  // Once open, the memory copy is the truth; recovery at every open would
  // only repeat the stat calls.
  if (auto open = StoreRegistry::shared().find(p.store)) return open;
  TRY(recover_store_file(dir, name));
  return StoreRegistry::shared().open(p.store);
}

Result<void> save_protected_store(const fs::path& dir, std::string_view name, const KvStore& store) {
  std::lock_guard lock(protected_stores());
  TRY(stage_store_file(dir, name));
  auto saved = store.save();
  if (saved) saved = commit_store_file(dir, name);
  if (!saved) (void)recover_store_file(dir, name);
  return explain_save_failure(dir, std::move(saved));
}

}  // namespace halvi::persistence
