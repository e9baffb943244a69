/*
 * Stores images under the SHA-256 of their bytes and reads them back with the same hash as proof.
 * A write decodes Base64, reuses a file that already holds the content, and otherwise goes through
 * a synced temporary file and a rename, so the final name does not appear on half-written data. A
 * read takes apart the URL, holds the requested type against the extension, and checks size and
 * hash before encoding the bytes again. Since the name follows from the content, storing the same
 * image twice gives the same path.
 */
#include "persistence/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "persistence/free_space.hpp"
#include "platform/app.hpp"

namespace halvi::persistence {

namespace fs = std::filesystem;

namespace {

// A new type has to be added in asset_name() too, which spells out the extensions itself;
// otherwise its files could be written but their URLs would be refused.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> IMAGE_TYPES{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
}};

// Used for both limits, which differ. 48,000,000 Base64 characters hold at most 36,000,000 bytes,
// below the 37,748,736 allowed on reading, so whatever write_asset() accepts is small enough for
// read_asset().
constexpr std::string_view LIMIT_MESSAGE = "Persisted asset exceeds the 36 MB limit";

}  // namespace

// The view returned points into the constant table, so it stays valid for the life of the program.
std::optional<std::string_view> image_extension(std::string_view mime) {
  for (auto& [type, ext] : IMAGE_TYPES)
    if (type == mime) return ext;
  return std::nullopt;
}

std::optional<std::string> asset_name(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  // With no separator of either kind left, the name is a single path component and cannot lead out
  // of the asset directory it is appended to.
  if (text.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  // The first dot at index 64 also proves that the text has at least 65 characters, so the digit
  // loop and substr(65) stay in range. A second dot ends up in the extension and fails there, as
  // in "png.png".
  if (text.find('.') != 64) return std::nullopt;
  for (std::size_t i = 0; i < 64; ++i)
    if (hex_value(text[i]) < 0) return std::nullopt;
  std::string_view ext = text.substr(65);
  if (ext != "png" && ext != "jpg" && ext != "gif" && ext != "webp") return std::nullopt;
  return std::string(text);
}

std::optional<std::pair<std::string, std::string>> image(std::string_view data_url) {
  auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = data_url.substr(0, comma);
  if (!head.starts_with("data:") || !head.ends_with(";base64")) return std::nullopt;
  // "data:;base64" would overlap prefix and suffix; the type must lie between.
  if (head.size() < 12) return std::nullopt;
  // Cuts the 5 characters of "data:" and the 7 of ";base64": of the 21 in "data:image/png;base64",
  // the 9 of "image/png" remain.
  std::string_view mime = head.substr(5, head.size() - 5 - 7);
  if (!image_extension(mime)) return std::nullopt;
  return std::pair{std::string(mime), std::string(data_url.substr(comma + 1))};
}

// Everything that can be wrong with the input is checked before the first change on disk, so a
// refused image leaves no directory or file behind.
Result<fs::path> write_asset(const fs::path& data_dir, std::string_view mime, std::string_view base64) {
  auto ext = image_extension(mime);
  if (!ext) return fail("Unsupported persisted asset type");
  if (base64.size() > ASSET_MAX_BASE64) return fail(std::string(LIMIT_MESSAGE));
  auto bytes = base64_decode(base64);
  if (!bytes) return fail("Persisted asset is not valid base64");
  std::string digits = sha256_hex(*bytes);
  fs::path dir = data_dir / ASSET_DIR;
  fs::path target = dir / (digits + "." + std::string(*ext));

  if (auto made = create_dir_all(dir, PRIVATE_DIR_MODE); !made)
    return fail("Failed to create asset directory: " + made.error());

  struct stat st {};
  // Comparing sizes first spares hashing a file that cannot match. The hash then decides, so a
  // damaged file of the right length is written anew.
  if (::stat(target.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes->size()) {
    auto existing = sha256_file(target);
    // A fresh modification time tells a sweep running now that the asset
    // was just referenced again; if it cannot be set, writing anew sets it.
    if (existing && *existing == digits && ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0) == 0) return target;
  }

  // Comes after the reuse check, so storing an image that is already there does not depend on free
  // space.
  TRY(check_free_space(dir, bytes->size()));

  auto id = random_uuid();
  if (!id) return fail("Failed to write persisted asset: " + id.error());
  // Lies in the target's own directory so that the rename stays within one file system. The
  // leading dot keeps asset_name() from accepting it, and the random id keeps two writers of the
  // same image apart.
  fs::path temp = dir / ("." + digits + "." + *id + ".tmp");
  // Callers build the message, errno included, before this runs, so the unlink cannot change the
  // reported cause.
  auto abandon = [&](std::string message) {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (!fd) return abandon("Failed to write persisted asset: " + os_error(errno));
    if (auto w = write_all(fd.get(), *bytes); !w) return abandon("Failed to write persisted asset: " + w.error());
    // Must come before the rename, or a crash could leave the final name pointing at data that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return abandon("Failed to sync persisted asset: " + os_error(errno));
    // The descriptor is released first so that UniqueFd does not close it a second time, and the
    // result is checked because a close can report a failed write.
    if (::close(fd.release()) != 0) return abandon("Failed to sync persisted asset: " + os_error(errno));
  }

  if (::rename(temp.c_str(), target.c_str()) == 0) {
    sync_dir(dir);
    return target;
  }
  // Saved now because the calls below overwrite errno.
  std::string first = os_error(errno);
  if (::stat(target.c_str(), &st) != 0) return abandon("Failed to commit persisted asset: " + first);
  if (static_cast<std::uint64_t>(st.st_size) == bytes->size()) {
    // Another writer of the same image won the race with the same bytes.
    ::unlink(temp.c_str());
    return target;
  }
  // Something of another size holds the name and the rename could not replace it, such as a
  // directory. It is removed and the rename tried once more; a directory that is not empty makes
  // the removal fail.
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) return abandon("Failed to replace invalid persisted asset: " + ec.message());
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return abandon("Failed to commit persisted asset after " + first + ": " + os_error(errno));
  sync_dir(dir);
  return target;
}

// The URL, type and extension are settled before the file system is touched, and the size limit is
// handed to read_file() so that an oversized file is reported as such.
Result<std::string> read_asset(const fs::path& data_dir, std::string_view url, std::string_view mime) {
  std::optional<std::string> name;
  if (url.starts_with(ASSET_URL_PREFIX))
    name = asset_name(url.substr(ASSET_URL_PREFIX.size()));
  else if (url.starts_with(ASSET_HTTP_URL_PREFIX))
    name = asset_name(url.substr(ASSET_HTTP_URL_PREFIX.size()));
  if (!name) return fail("Invalid persisted asset URL");
  auto ext = image_extension(mime);
  if (!ext) return fail("Unsupported persisted asset type");
  if (!name->ends_with("." + std::string(*ext))) return fail("Persisted asset type does not match");
  auto bytes = read_file(data_dir / ASSET_DIR / *name, ASSET_MAX_BYTES);
  if (!bytes && bytes.error().code == EFBIG) return fail(std::string(LIMIT_MESSAGE));
  if (!bytes) return fail("Failed to read persisted asset: " + bytes.error().text);
  // Compared as text with a lowercase digest, so a name with uppercase digits passes asset_name()
  // but is refused here.
  if (sha256_hex(*bytes) != std::string_view(*name).substr(0, 64)) return fail("Persisted asset verification failed");
  return base64_encode(*bytes);
}

// Checks that the last component is usable text, not that it is an asset name. A path such as "/"
// has no last component and fails.
Result<std::string> asset_url(const fs::path& path) {
  fs::path file = path.filename();
  const std::string& text = file.native();
  if (text.empty() || text == "." || text == ".." || !is_valid_utf8(text))
    return fail("Failed to resolve persisted asset name");
  return std::string(ASSET_URL_PREFIX) + text;
}

Result<std::string> store_asset(const fs::path& data_dir, std::string_view mime, std::string_view base64) {
  auto path = TRY(write_asset(data_dir, mime, base64));
  return asset_url(path);
}

Result<fs::path> app_data_dir(const App& app) {
  const fs::path& dir = app.paths().data_dir;
  // An empty path stands for an unknown directory; passing it on would make the asset paths
  // relative to the working directory.
  if (dir.empty()) return fail("Failed to resolve app data directory: no data directory is known");
  return dir;
}

}  // namespace halvi::persistence
