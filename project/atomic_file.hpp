#pragma once
// Crash-safe whole-file replacement: temp file beside the target, fsync,
// rename, fsync the directory.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace halvi::project {

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace halvi::project
