/*
 * Lowercases, joins and converts text, and reads size-limited files for the project tools. The
 * readers are stacked: read_project_file checks where the path leads, then calls read_utf8_file,
 * which takes its bytes from read_regular_file and drops invalid UTF-8. A failure at each level
 * becomes nullopt, so a caller can't tell a missing file from a refused one.
 */
#include "project/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_read.hpp"
#include "project/path_compare.hpp"

namespace halvi::project {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower(text);
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // Each ICU step runs twice: with no buffer it only reports the length it needs, then it fills a
  // buffer of exactly that size. The first call leaves a buffer-overflow error in err, and ICU
  // functions do nothing when entered with a failure code, so err must be reset before the second.
  u_strFromUTF8(nullptr, 0, &wide_len, valid.data(), static_cast<int32_t>(valid.size()), &err);
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return ascii_lower(text);
  // The root locale ("") gives the language-independent default mapping.
  err = U_ZERO_ERROR;
  // The length has to be asked for again, since lowercasing can lengthen text: U+0130 is one
  // UTF-16 unit and becomes two, an i and a combining dot.
  int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &err);
  std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return ascii_lower(text);
  err = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &err);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return ascii_lower(text);
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Testing the index rather than whether out is empty keeps empty leading items: "" and "a"
    // joined with "," give ",a".
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_regular_file(path, max_bytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_project_file(const std::filesystem::path& project, const std::filesystem::path& path) {
  // The check comes before the file is opened, so a link inside the project that points out of it
  // yields nullopt without a read.
  if (!path_resolves_inside(project, path)) return std::nullopt;
  return read_utf8_file(path);
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace halvi::project
