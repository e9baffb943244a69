#pragma once
// SHA-256 digests as 64 lowercase hex digits.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvi {

// SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of the file's content, read in 1 MiB blocks.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace halvi
