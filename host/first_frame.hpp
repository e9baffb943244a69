#pragma once
// The colour of the window before the page's first paint. The page keeps its
// colour scheme (and a chosen theme's colours) in its local storage, where its
// theme preload reads them; the host reads the same values from WebKit's
// local storage file, so that the window and the webview start in the colour
// the page is about to paint instead of the toolkit's own grey.
#include <filesystem>
#include <optional>
#include <string>

namespace halvi {

// What the page stored, as its preload reads it; absent when not stored.
struct StoredLook {
  std::optional<std::string> scheme;     // "light", "dark" or "system"
  std::optional<std::string> css_light;  // a chosen theme's variable declarations
  std::optional<std::string> css_dark;
};

enum class SystemScheme { Light, Dark, Unknown };

// The page's first background: "#rrggbb" as the preload will paint it.
std::string first_frame_colour(const StoredLook& look, SystemScheme system);

// Reads the page's stored look from WebKit's local storage file of the app's
// origin; a missing or unreadable file reads as nothing stored.
StoredLook read_stored_look(const std::filesystem::path& file);

// The file in WebKit's data folder that holds `origin`'s local storage
// ("scheme://host" without a port).
std::filesystem::path local_storage_file(const std::filesystem::path& webview_data, const std::string& origin);

// What the webview will answer to "prefers-color-scheme" from the toolkit's
// settings: a dark variant asked for or a dark theme.
SystemScheme system_scheme();

}  // namespace halvi
