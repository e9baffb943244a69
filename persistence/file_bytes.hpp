#pragma once
// Reading a whole file for the asset code: the size is checked before the
// content is read, and a file that grows while being read is caught too.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace halvi::persistence {

// The file's bytes; nothing when it holds more than `limit` bytes; the
// operating system's text on failure.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& file,
                                                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace halvi::persistence
