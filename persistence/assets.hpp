#pragma once
// Content-addressed image files under "halvi-assets" in the data directory:
// named by the SHA-256 of their bytes and an extension, written crash-safely
// and verified against their name whenever they are read back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace halvi {
class App;
}

namespace halvi::persistence {

inline constexpr std::string_view ASSET_DIR = "halvi-assets";
inline constexpr std::string_view ASSET_URL_PREFIX = "halvi-asset://localhost/";
inline constexpr std::string_view ASSET_HTTP_URL_PREFIX = "http://halvi-asset.localhost/";
// Base64 text above this many characters is refused before decoding.
inline constexpr std::size_t ASSET_MAX_BASE64 = 48'000'000;
// Files above this many bytes are refused when read back (36 MiB).
inline constexpr std::uint64_t ASSET_MAX_BYTES = 37'748'736;

// The file extension of one of the four image media types (exact match).
std::optional<std::string_view> image_extension(std::string_view mime);

// Strips leading "/" and answers the rest when it is an asset name: 64 hex
// digits of either case, "." and "png", "jpg", "gif" or "webp".
std::optional<std::string> asset_name(std::string_view text);

// Splits "data:<image type>;base64,<payload>" into (type, payload); the
// payload is not checked.
std::optional<std::pair<std::string, std::string>> image(std::string_view data_url);

// Decodes `base64` and stores it as an asset; answers the file's path.
Result<std::filesystem::path> write_asset(const std::filesystem::path& data_dir, std::string_view mime,
                                          std::string_view base64);

// The asset's bytes as Base64, after checking the URL, type, size and hash.
Result<std::string> read_asset(const std::filesystem::path& data_dir, std::string_view url, std::string_view mime);

// "halvi-asset://localhost/" + the path's final component.
Result<std::string> asset_url(const std::filesystem::path& path);

// write_asset followed by asset_url: the body of the store_asset command.
Result<std::string> store_asset(const std::filesystem::path& data_dir, std::string_view mime, std::string_view base64);

// The application data directory, or the command's resolve error.
Result<std::filesystem::path> app_data_dir(const App& app);

}  // namespace halvi::persistence
