#pragma once
// The key-value store: one named JSON object file, held in memory and written
// back whole by save(). Nothing saves on its own (no autosave, no save at
// exit): the page saves only inside the store protocol's stage -> commit.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/json.hpp"

namespace halvi::persistence {

class KvStore {
 public:
  // Reads the file; a missing file is an empty store.
  static Result<std::shared_ptr<KvStore>> load(const std::filesystem::path& path);

  explicit KvStore(std::filesystem::path path, Json data = Json::object());

  const std::filesystem::path& path() const { return path_; }

  // Replaces the memory content with the file's (a missing file empties it).
  Result<void> reload();

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // set() that hands back the value it replaced (null when there was none),
  // so a caller may free a large one elsewhere.
  Json replace(const std::string& key, Json value);
  // Answers whether the key was there.
  bool remove(const std::string& key);
  // remove() that hands back the value it removed (none when there was none).
  std::optional<Json> take(const std::string& key);
  void clear();
  // clear() that hands back the whole former content.
  Json take_all();
  std::vector<std::string> keys() const;
  std::size_t length() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  bool has(const std::string& key) const;

  // Rewrites the whole file in place and flushes it to disk. The store
  // protocol has moved the old file aside first, which is what makes an
  // in-place write safe; the directory is synced at commit.
  Result<void> save() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json data_;
  // One writer at a time, so two saves never interleave their bytes.
  mutable std::mutex save_mutex_;
};

// The compact text save() writes: byte for byte the library's compact dump,
// with invalid UTF-8 replaced rather than failing the save.
std::string serialize_store(const Json& value);

// Open stores by resolved path, shared by the host's own settings code and
// the page's store commands, so one file has exactly one object.
class StoreRegistry {
 public:
  static StoreRegistry& shared();

  // The open store of that file, loading it on first use. A file that fails
  // to load is not remembered, so a later open after recovery tries again.
  Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& path);
  // The open store, if any (no loading).
  std::shared_ptr<KvStore> find(const std::filesystem::path& path) const;
  // Forgets every open store (tests).
  void reset();

 private:
  static std::filesystem::path key_of(const std::filesystem::path& path);
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;
};

}  // namespace halvi::persistence
