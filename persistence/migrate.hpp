#pragma once
// Moves large inline images of the global store into assets, once, behind
// the schema marker "halvi-assets.schema" = 2.
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace halvi::persistence {

inline constexpr std::string_view GLOBAL_STORE = "ostrapod.global.dat";
inline constexpr std::string_view ASSET_SCHEMA_KEY = "halvi-assets.schema";
inline constexpr int ASSET_SCHEMA = 2;
// Texts shorter than this stay inline.
inline constexpr std::size_t LARGE_IMAGE_BYTES = 32'768;

// Answers whether the store file was rewritten. Blocking.
Result<bool> migrate_store_file(const std::filesystem::path& dir, std::string_view name);

// Replaces large images in `value` (sorted-key JSON) by asset URLs; answers
// how many texts were replaced.
Result<std::size_t> migrate_value(nlohmann::json& value, const std::filesystem::path& dir,
                                  std::initializer_list<std::string_view> fields, bool references);

// Writes `object` compact with sorted keys as the store file, through the
// store protocol (stage, write, fsync, commit; recovery on failure).
Result<void> write_store(const std::filesystem::path& dir, std::string_view name, const nlohmann::json& object);

}  // namespace halvi::persistence
