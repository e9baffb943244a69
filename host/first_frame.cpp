/*
 * Works out the colour a window shows before the page has painted. local_storage_file turns an
 * origin into the path of WebKit's storage file, read_stored_look takes the scheme and theme
 * sheets from it, system_scheme asks GTK, and first_frame_colour combines the two into one hex
 * colour. Failures are not reported: a step that finds nothing leaves its field absent or answers
 * Unknown, and the defaults fill in.
 */
#include "host/first_frame.hpp"

#include <gtk/gtk.h>
#include <sqlite3.h>

#include <cctype>
#include <string_view>

namespace halvi {

namespace {

// The preload's own fallbacks: the default theme's background in each mode.
constexpr const char* LIGHT_BASE = "#eef1f5";
constexpr const char* DARK_BASE = "#2b2d30";

// Accepts "#" with exactly 3 or 6 hex digits, hence the lengths 4 and 7; stray text after the
// digits makes the value fail.
bool is_hex_colour(std::string_view v) {
  if (v.size() != 4 && v.size() != 7) return false;
  if (v[0] != '#') return false;
  for (char c : v.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "--background-base: #123456;" out of a sheet of declarations.
std::optional<std::string> background_of(const std::optional<std::string>& sheet) {
  if (!sheet) return std::nullopt;
  constexpr std::string_view NAME = "--background-base:";
  auto at = sheet->find(NAME);
  if (at == std::string::npos) return std::nullopt;
  auto end = sheet->find(';', at);
  // Without a ';' the value runs to the end of the sheet. For "--background-base:#131010;" the
  // name is 18 characters long and end is 25, so 25 - 0 - 18 = 7 characters are taken.
  std::string_view v =
      std::string_view(*sheet).substr(at + NAME.size(), end == std::string::npos ? end : end - at - NAME.size());
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!is_hex_colour(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string first_frame_colour(const StoredLook& look, SystemScheme system) {
  // Anything but the three choices counts as dark, as in the preload.
  std::string scheme = look.scheme.value_or("dark");
  if (scheme != "light" && scheme != "system") scheme = "dark";
  // Under "system" an Unknown system scheme counts as light.
  bool dark = scheme == "dark" || (scheme == "system" && system == SystemScheme::Dark);
  if (auto chosen = background_of(dark ? look.css_dark : look.css_light)) return *chosen;
  return dark ? DARK_BASE : LIGHT_BASE;
}

std::filesystem::path local_storage_file(const std::filesystem::path& webview_data, const std::string& origin) {
  std::string name = origin;
  if (auto sep = name.find("://"); sep != std::string::npos) name.replace(sep, 3, "_");
  return webview_data / "localstorage" / (name + "_0.localstorage");
}

StoredLook read_stored_look(const std::filesystem::path& file) {
  StoredLook look;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return look;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails, and it still has to be closed.
    sqlite3_close(db);
    return look;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT key, value FROM ItemTable WHERE key IN "
      "('ostrapod-color-scheme', 'ostrapod-theme-css-light', 'ostrapod-theme-css-dark')";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* key = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // WebKit keeps each value as UTF-16 text.
      const void* bytes = sqlite3_column_blob(st, 1);
      // A count of bytes; the conversion below wants 16-bit units, hence the division by 2.
      int size = sqlite3_column_bytes(st, 1);
      if (!key || !bytes) continue;
      g_autofree char* text =
          g_utf16_to_utf8(static_cast<const gunichar2*>(bytes), size / 2, nullptr, nullptr, nullptr);
      // Text that is not valid UTF-16 converts to null, and its field stays absent.
      if (!text) continue;
      std::string_view k = key;
      if (k == "ostrapod-color-scheme")
        look.scheme = text;
      else if (k == "ostrapod-theme-css-light")
        look.css_light = text;
      else
        look.css_dark = text;
    }
  }
  // Finalized before the close, which SQLite refuses while a statement is open. After a failed
  // prepare st is null, and finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return look;
}

SystemScheme system_scheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return SystemScheme::Unknown;
  gboolean prefer_dark = FALSE;
  g_autofree char* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  if (prefer_dark) return SystemScheme::Dark;
  if (theme && g_str_has_suffix(theme, "-dark")) return SystemScheme::Dark;
  if (const char* env = g_getenv("GTK_THEME"); env && g_str_has_suffix(env, ":dark")) return SystemScheme::Dark;
  return SystemScheme::Light;
}

}  // namespace halvi
