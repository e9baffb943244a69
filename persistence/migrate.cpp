/*
 * Moves large images, held as text inside one store file, out to asset files and leaves URLs in
 * their place. The store is a JSON object in which some string values are themselves JSON text, so
 * migrate_store_file parses twice: first the store, then the listed keys, whose trees
 * migrate_value edits in memory. The results go back as text, the schema marker is added, and
 * write_store replaces the file last. A failure before that step returns with the old store file
 * still in place.
 */
#include "persistence/migrate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "persistence/assets.hpp"
#include "persistence/backup.hpp"
#include "persistence/free_space.hpp"
#include "persistence/store_paths.hpp"
#include "persistence/store_protocol.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;
using SortedJson = nlohmann::json;

namespace {

// A store key whose string value is JSON text. The fields are the members that may hold a data
// URL; references also turns on the check for mime/data objects.
struct MigratedKey {
  std::string_view key;
  std::initializer_list<std::string_view> fields;
  bool references;
};
const MigratedKey MIGRATED_KEYS[] = {
    {"structure-super-folder", {"preview", "url", "output"}, true},
    {"prompt-history", {"dataUrl", "preview"}, false},
};

// The marker must be an integer equal to 2: 2.0 parses as a float and "2" as a string, so both
// leave the store unmarked, and so does 3.
bool is_marked(const Json& store) {
  auto it = store.find(ASSET_SCHEMA_KEY);
  return it != store.end() && (it->is_number_unsigned() || it->is_number_integer()) &&
         it->get<std::int64_t>() == ASSET_SCHEMA;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Decides only whether a backup and the larger space check are needed.
bool has_inline_images(const Json& store) {
  if (auto it = store.find("structure-super-folder"); it != store.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // Searches the raw text without parsing it. The second test is for references whose data is
    // bare Base64 and so has no "data:image/" prefix. A small image also matches, which costs a
    // backup but moves nothing.
    if (contains(s, "data:image/") || (contains(s, "\"mime\":\"image/") && contains(s, "\"data\":"))) return true;
  }
  if (auto it = store.find("prompt-history"); it != store.end() && it->is_string())
    return contains(it->get_ref<const std::string&>(), "data:image/");
  return false;
}

// Compares exact lower-case names, so "IMAGE/PNG" is no reference and its data stays inline.
bool is_reference_mime(const std::string& mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

// A reference object: {"mime": <one of the four types>, "data": <large text
// that is not an asset URL yet>}.
bool is_reference(const SortedJson& object) {
  auto mime = object.find("mime");
  auto data = object.find("data");
  if (mime == object.end() || data == object.end() || !mime->is_string() || !data->is_string()) return false;
  const auto& d = data->get_ref<const std::string&>();
  return is_reference_mime(mime->get_ref<const std::string&>()) && d.size() >= LARGE_IMAGE_BYTES &&
         !d.starts_with("halvi-asset://");
}

Result<std::string> read_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail("Failed to open store for migration: " + text.error().text);
  return std::move(*text);
}

Result<std::string> dump_sorted(const SortedJson& value) {
  try {
    return value.dump();
  } catch (const SortedJson::exception& e) {
    // The writer's text names a byte index, never the content.
    return fail(e.what());
  }
}

}  // namespace

// Walks depth-first and edits the value in place. An error part way leaves earlier replacements in
// it, so the caller must drop the tree, as migrate_store_file does.
Result<std::size_t> migrate_value(SortedJson& value, const fs::path& dir,
                                  std::initializer_list<std::string_view> fields, bool references) {
  std::size_t count = 0;
  if (value.is_array()) {
    for (auto& element : value) count += TRY(migrate_value(element, dir, fields, references));
    return count;
  }
  // A bare string has no member name to match, so a data URL directly inside an array stays
  // inline.
  if (!value.is_object()) return count;
  if (references && is_reference(value)) {
    const auto& mime = value["mime"].get_ref<const std::string&>();
    auto& data = value["data"];
    std::string payload;
    if (auto split = image(data.get_ref<const std::string&>())) {
      // A png reference around a jpeg data URL fails here and stops the whole migration before
      // this payload is stored.
      if (split->first != mime) return fail("Reference image type does not match its payload");
      payload = std::move(split->second);
    } else {
      payload = data.get<std::string>();
    }
    data = TRY(store_asset(dir, mime, payload));
    ++count;
  }
  for (auto& [key, member] : value.items()) {
    bool field = false;
    for (auto f : fields) field = field || key == f;
    if (field && member.is_string() && member.get_ref<const std::string&>().size() >= LARGE_IMAGE_BYTES) {
      if (auto split = image(member.get_ref<const std::string&>())) {
        member = TRY(store_asset(dir, split->first, split->second));
        ++count;
        continue;
      }
    }
    count += TRY(migrate_value(member, dir, fields, references));
  }
  return count;
}

Result<void> write_store(const fs::path& dir, std::string_view name, const SortedJson& object) {
  TRY(stage_store_file(dir, name));
  fs::path path = TRY(store_paths(dir, name)).store;
  auto written = [&]() -> Result<void> {
    // The umask can narrow the mode given to open, and an existing file keeps its own, hence the
    // fchmod after it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (!fd) return fail("Failed to create migrated store: " + os_error(errno));
    (void)::fchmod(fd.get(), PRIVATE_FILE_MODE);
    auto text = dump_sorted(object);
    Result<void> r;
    if (!text)
      r = fail("Failed to serialize migrated store: " + text.error());
    else if (auto w = write_all(fd.get(), *text); !w)
      r = fail("Failed to flush migrated store: " + w.error());
    else if (::fsync(fd.get()) != 0)
      r = fail("Failed to sync migrated store: " + os_error(errno));
    // Closing by hand shows late write errors, and release() keeps UniqueFd from closing twice. An
    // earlier error is kept over the close error.
    if (::close(fd.release()) != 0 && r) r = fail("Failed to finish migrated store: " + os_error(errno));
    TRY(r);
    return commit_store_file(dir, name);
  }();
  // Recovery keeps a complete new file and otherwise puts the old one back.
  if (!written) (void)recover_store_file(dir, name);
  return written;
}

Result<bool> migrate_store_file(const fs::path& dir, std::string_view name) {
  if (name != GLOBAL_STORE) return false;
  fs::path path = dir / std::string(name);
  if (!file_exists(path)) return false;
  auto text = TRY(read_text(path));
  auto parsed = parse_json(text);
  if (!parsed) return fail("Failed to parse store for migration: " + parsed.error());
  if (!parsed->is_object()) return fail("Failed to parse store for migration: the store is not a JSON object");
  if (is_marked(*parsed)) return false;

  if (has_inline_images(*parsed)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("Failed to inspect store for migration: " + os_error(errno));
    auto length = static_cast<std::uint64_t>(st.st_size);
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Asks for room for two more copies: a 10 MB store needs 20 MB. Above half the 64-bit range
    // doubling would wrap to a smaller number, so the request is capped at the maximum.
    TRY(check_free_space(dir, length > MAX / 2 ? MAX : 2 * length));
    TRY(backup_store_file(dir, name));
  }

  SortedJson store = std::move(*parsed);
  text.clear();
  std::size_t total = 0;
  for (const auto& m : MIGRATED_KEYS) {
    auto it = store.find(m.key);
    if (it == store.end() || !it->is_string()) continue;
    auto inner = parse_json(it->get_ref<const std::string&>());
    if (!inner) return fail(fmt::format("Failed to parse {} during asset migration: {}", m.key, inner.error()));
    SortedJson value = std::move(*inner);
    // Assets are stored before the store is rewritten, so a stop in between leaves the old store
    // with its images inline.
    total += TRY(migrate_value(value, dir, m.fields, m.references));
    auto again = dump_sorted(value);
    if (!again) return fail(fmt::format("Failed to serialize {} after asset migration: {}", m.key, again.error()));
    *it = std::move(*again);
  }
  // Set even when nothing was moved, and saved in the same write as the URLs, so a later run does
  // not repeat the walk.
  store[std::string(ASSET_SCHEMA_KEY)] = ASSET_SCHEMA;
  TRY(write_store(dir, name, store));
  log::info("halvi_lib", "Migrated persisted images out of the global store", {{"assets", std::to_string(total)}});
  return true;
}

}  // namespace halvi::persistence
