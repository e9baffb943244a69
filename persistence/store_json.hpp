#pragma once
// Whether a store file holds valid JSON, read as a stream, and the files
// the host wrote valid itself, which it need not read again.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

// The validity test of a store file: exactly one JSON value with only
// whitespace around it, streamed through an 8 KiB buffer without building it.
// Its errors name byte positions only: store files can hold secrets.
/** How check_store_json() begins the answer for a store file it could not read. */
inline constexpr std::string_view STORE_OPEN_FAILED = "Failed to open persisted store: ";
Result<void> check_store_json(const std::filesystem::path& file);

// Records that `file` was just written whole, fsynced, by a writer whose
// output is valid by construction (the key-value store's save). Until the
// file changes, check_store_json() answers success for it without reading it: the
// commit of a large store then costs no second pass over its bytes.
void note_valid_file(const std::filesystem::path& file);

}  // namespace halvi::persistence
