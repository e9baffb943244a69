#pragma once
// Text rules of the project tools, independent of the process locale:
// Unicode White_Space trimming, Unicode default lowercasing, ASCII
// lowercasing, UTF-8 checks and bounded reads of project files.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace halvi::project {

using halvi::ascii_lower;
using halvi::is_unicode_whitespace;
using halvi::is_valid_utf8;
using halvi::trim_unicode;
using halvi::utf8_lossy;
// Unicode default lowercase mapping (locale independent).
std::string unicode_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view needle);
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Cap for files read out of a user's project (README, manifests, configs).
inline constexpr std::size_t PROJECT_FILE_MAX_BYTES = 4 * 1024 * 1024;

// Reads a regular file (symbolic links followed) whole. Anything else (a
// directory, a FIFO, a device, a file over the cap, a failed read) counts as
// absent; opening never blocks and nothing throws.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes = PROJECT_FILE_MAX_BYTES);
// read_regular_file, then only valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path,
                                          std::size_t max_bytes = PROJECT_FILE_MAX_BYTES);

// read_utf8_file of a file of the project, only when the path, with its
// symbolic links resolved, stays inside the project directory.
std::optional<std::string> read_project_file(const std::filesystem::path& project, const std::filesystem::path& path);

// Whether an entry exists (symbolic links followed; unreadable metadata
// counts as missing). Never throws.
bool entry_exists(const std::filesystem::path& path);

// A path as text, invalid UTF-8 turned into U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace halvi::project
