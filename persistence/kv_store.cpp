#include "persistence/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "persistence/store_json.hpp"
#include "persistence/store_paths.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

Result<Json> read_object(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return Json::object();
    return fail("Failed to read store file: " + text.error().text);
  }
  auto parsed = parse_json(*text);
  if (!parsed) return fail("Failed to parse store file: " + parsed.error());
  if (!parsed->is_object()) return fail("Failed to parse store file: not a JSON object");
  return std::move(*parsed);
}

// Text goes to a string (serialize_store) or through a 1 MiB buffer to a
// file (save), so a large store is never held twice in memory.
struct StringOut {
  std::string text;
  void put(char c) { text += c; }
  void put(std::string_view s) { text.append(s); }
};

struct FileOut {
  static constexpr std::size_t CAPACITY = 1 << 20;
  int fd;
  std::string buffer;
  int error = 0;
  explicit FileOut(int f) : fd(f) { buffer.reserve(CAPACITY); }
  void write(std::string_view s) {
    while (!s.empty() && error == 0) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush() {
    write(buffer);
    buffer.clear();
  }
  void put(char c) {
    if (buffer.size() == CAPACITY) flush();
    buffer += c;
  }
  void put(std::string_view s) {
    if (buffer.size() + s.size() > CAPACITY) flush();
    if (s.size() >= CAPACITY)
      write(s);
    else
      buffer.append(s);
  }
};

// 0: copied as is, 1: escaped, 2: not ASCII.
constexpr auto BYTE_CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Writes a string as the library's serializer would. Store values are
// mostly long ASCII texts (JSON and Base64), which the library escapes one
// byte at a time; runs without a byte to escape are copied whole. A string
// with a byte above 0x7F goes to the library, so UTF-8 checks and
// replacement stay exactly its own.
template <class Out>
void put_string(Out& out, const std::string& s) {
  for (unsigned char c : s)
    if (BYTE_CLASS[c] == 2) return out.put(library_dump(Json(s)));
  const char* p = s.data();
  const char* end = p + s.size();
  out.put('"');
  while (true) {
    const char* run = p;
    while (p != end && BYTE_CLASS[static_cast<unsigned char>(*p)] == 0) ++p;
    out.put(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) break;
    switch (auto c = static_cast<unsigned char>(*p++)) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
        out.put(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.put('"');
}

template <class Out>
void put_json(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.put('{');
      bool first = true;
      for (auto& [k, v] : value.items()) {
        if (!first) out.put(',');
        first = false;
        put_string(out, k);
        out.put(':');
        put_json(out, v);
      }
      out.put('}');
      return;
    }
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (auto& v : value) {
        if (!first) out.put(',');
        first = false;
        put_json(out, v);
      }
      out.put(']');
      return;
    }
    case Json::value_t::string:
      return put_string(out, value.get_ref<const std::string&>());
    default:
      out.put(library_dump(value));
  }
}

}  // namespace

std::string serialize_store(const Json& value) {
  StringOut out;
  put_json(out, value);
  return std::move(out.text);
}

Result<std::shared_ptr<KvStore>> KvStore::load(const fs::path& path) {
  auto data = TRY(read_object(path));
  return std::make_shared<KvStore>(path, std::move(data));
}

KvStore::KvStore(fs::path path, Json data) : path_(std::move(path)), data_(std::move(data)) {
  if (!data_.is_object()) data_ = Json::object();
}

Result<void> KvStore::reload() {
  auto data = TRY(read_object(path_));
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  return {};
}

std::optional<Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return std::optional<Json>(std::in_place, *it);
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

void KvStore::set(const std::string& key, Json value) {
  // The old value is freed after the lock is let go.
  replace(key, std::move(value));
}

Json KvStore::replace(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  return std::exchange(data_[key], std::move(value));
}

bool KvStore::remove(const std::string& key) { return take(key).has_value(); }

std::optional<Json> KvStore::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  std::optional<Json> removed(std::move(*it));
  data_.erase(it);
  return removed;
}

void KvStore::clear() { take_all(); }

Json KvStore::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(data_, Json::object());
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

std::size_t KvStore::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

std::vector<std::pair<std::string, Json>> KvStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Json>> out;
  out.reserve(data_.size());
  for (auto& [k, v] : data_.items()) out.emplace_back(k, v);
  return out;
}

Result<void> KvStore::save() const {
  std::lock_guard writer(save_mutex_);
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE));
  if (!fd) return fail("Failed to write store file: " + os_error(errno));
  // An older file written before stores were private is narrowed too; a
  // file we cannot narrow (not ours) is still saved.
  (void)::fchmod(fd.get(), PRIVATE_FILE_MODE);
  FileOut out(fd.get());
  {
    // Serialised straight into the file: set() waits for the write, which
    // the page never overlaps with a save of the same store anyway.
    std::lock_guard lock(mutex_);
    put_json(out, data_);
  }
  out.flush();
  if (out.error != 0) return fail("Failed to write store file: " + os_error(out.error));
  if (::fsync(fd.get()) != 0) return fail("Failed to sync store file: " + os_error(errno));
  if (::close(fd.release()) != 0) return fail("Failed to write store file: " + os_error(errno));
  note_valid_file(path_);
  return {};
}

StoreRegistry& StoreRegistry::shared() {
  static StoreRegistry registry;
  return registry;
}

fs::path StoreRegistry::key_of(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // The link itself first: a store file's link dangles while a save has
  // its target moved aside, and must still name the same store.
  abs = resolve_links(abs);
  fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
  return ec ? abs : dir / abs.filename();
}

Result<std::shared_ptr<KvStore>> StoreRegistry::open(const fs::path& path) {
  fs::path key = key_of(path);
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  auto store = TRY(KvStore::load(key));
  stores_.emplace(key, store);
  return store;
}

std::shared_ptr<KvStore> StoreRegistry::find(const fs::path& path) const {
  fs::path key = key_of(path);
  std::lock_guard lock(mutex_);
  auto it = stores_.find(key);
  return it == stores_.end() ? nullptr : it->second;
}

void StoreRegistry::reset() {
  std::lock_guard lock(mutex_);
  stores_.clear();
}

}  // namespace halvi::persistence
