#pragma once
// Where a store lives: the store name rule, the side files beside it, and
// the moves and existence tests of the store protocol.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

// Accepts a bare file name ending in ".dat"; anything else (a directory part,
// "." or "..", another extension, a NUL byte) is "Invalid store name".
Result<std::string> store_name(std::string_view name);

// D/N with symbolic links resolved: the protocol's renames act on the file
// the link names, in that file's own directory, so the link itself stays.
struct StorePaths {
  std::filesystem::path dir;        // D
  std::filesystem::path store;      // D/N
  std::filesystem::path pending;    // D/.N.pending
  std::filesystem::path last_good;  // D/.N.last-good
};
Result<StorePaths> store_paths(const std::filesystem::path& dir, std::string_view name);

// The path with every symbolic link of its last part followed, also a link
// whose target does not exist (yet); a loop ends after 40 links.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Moves `source` onto `destination`, replacing it atomically.
Result<void> rotate(const std::filesystem::path& source, const std::filesystem::path& destination);

// Existence as the store protocol counts it: symbolic links followed, any
// failure to read the metadata counts as absent.
bool file_exists(const std::filesystem::path& path);

}  // namespace halvi::persistence
