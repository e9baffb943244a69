#include "host/linux_windowing.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <vector>

namespace halvi::linux_windowing {

namespace {

constexpr std::array<std::string_view, 18> TILING = {
    "i3",    "dwm",   "dwl",    "niri",   "sway",   "i3wm",    "worm",     "river",    "bspwm",
    "qtile", "swayfx", "xmonad", "leftwm", "awesome", "hyprland", "spectrwm", "i3-gnome", "herbstluftwm"};

constexpr std::array<std::string_view, 14> DESKTOPS = {
    "kde",    "xfce",   "mate",   "lxqt",   "gnome",    "xfce4",    "unity",
    "plasma", "budgie", "deepin", "cosmic", "cinnamon", "pantheon", "x-cinnamon"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
size_t sequence_length(std::string_view s, size_t i, char32_t* out = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (out) *out = cp;
  return len;
}

std::optional<std::string> text_var(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool any_token_in(const std::vector<std::string>& tokens, auto& table) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return std::find(table.begin(), table.end(), t) != table.end();
  });
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  // Leading: walk forward code point by code point.
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    size_t n = sequence_length(text, start, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: find the start byte of the last code point each time.
  size_t end = text.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t cp = 0;
    if (sequence_length(text, k, &cp) != end - k || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

SessionEnv SessionEnv::capture() {
  return capture([](const char* name) -> const char* { return std::getenv(name); });
}

SessionEnv SessionEnv::capture(const std::function<const char*(const char*)>& getenv) {
  SessionEnv env;
  env.wayland_display = getenv("WAYLAND_DISPLAY") != nullptr;
  env.xdg_session_type = text_var(getenv, "XDG_SESSION_TYPE");
  env.xdg_current_desktop = text_var(getenv, "XDG_CURRENT_DESKTOP");
  env.xdg_session_desktop = text_var(getenv, "XDG_SESSION_DESKTOP");
  env.desktop_session = text_var(getenv, "DESKTOP_SESSION");
  env.allow_wayland = text_var(getenv, "QZ_ALLOW_WAYLAND");
  env.force_x11 = text_var(getenv, "QZ_FORCE_X11");
  env.force_wayland = text_var(getenv, "QZ_FORCE_WAYLAND");
  env.linux_decorations = text_var(getenv, "QZ_LINUX_DECORATIONS");
  env.force_decorations = text_var(getenv, "QZ_FORCE_DECORATIONS");
  env.no_decorations = text_var(getenv, "QZ_NO_DECORATIONS");
  env.i3sock = getenv("I3SOCK") != nullptr;
  return env;
}

bool is_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = ascii_lower(trim_space(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool is_wayland_session(const SessionEnv& env) {
  if (env.wayland_display) return true;
  return env.xdg_session_type && ascii_lower(*env.xdg_session_type) == "wayland";
}

bool use_decorations(const SessionEnv& env) {
  if (env.linux_decorations) {
    std::string v = ascii_lower(trim_space(*env.linux_decorations));
    for (std::string_view on : {"1", "de", "on", "true", "native", "server", "wayland"})
      if (v == on) return true;
    for (std::string_view off : {"0", "off", "csd", "none", "false", "client"})
      if (v == off) return false;
    if (v == "auto") return default_use_decorations(env);
  }
  if (is_truthy(env.force_decorations)) return true;
  if (is_truthy(env.no_decorations)) return false;
  return default_use_decorations(env);
}

bool default_use_decorations(const SessionEnv& env) {
  if (env.i3sock) return false;
  std::vector<std::string> tokens;
  for (const auto* var : {&env.xdg_current_desktop, &env.xdg_session_desktop, &env.desktop_session}) {
    if (!*var) continue;
    std::string_view rest = **var;
    while (true) {
      size_t colon = rest.find(':');
      std::string token = ascii_lower(trim_space(rest.substr(0, colon)));
      if (!token.empty()) tokens.push_back(std::move(token));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (any_token_in(tokens, TILING)) return false;
  if (!is_wayland_session(env)) return true;
  return any_token_in(tokens, DESKTOPS);
}

}  // namespace halvi::linux_windowing
