/*
 * Turns environment variables into a SessionEnv and decides from it whether windows get system
 * decorations. capture does all the reading, through a lookup function; the decisions see the
 * snapshot alone, so later changes to the environment do not affect them. use_decorations weighs
 * the explicit settings and otherwise relies on default_use_decorations, which combines desktop
 * names with the session type.
 */
#include "host/linux_windowing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"

namespace halvi::linux_windowing {

namespace {

// Entries must be lower case, because tokens are lowered and then compared exactly. One match
// turns decorations off.
constexpr std::array<std::string_view, 18> TILING = {
    "i3",    "dwm",    "dwl",    "niri",   "sway",    "i3wm",     "worm",     "river",    "bspwm",
    "qtile", "swayfx", "xmonad", "leftwm", "awesome", "hyprland", "spectrwm", "i3-gnome", "herbstluftwm"};

// Consulted for Wayland sessions, where a match turns decorations on and an unlisted desktop
// leaves them off.
constexpr std::array<std::string_view, 14> DESKTOPS = {"kde",    "xfce",     "mate",     "lxqt",      "gnome",
                                                       "xfce4",  "unity",    "plasma",   "budgie",    "deepin",
                                                       "cosmic", "cinnamon", "pantheon", "x-cinnamon"};

// The value is copied because a later setenv may invalidate the pointer that getenv returned.
std::optional<std::string> text_var(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool any_token_in(const std::vector<std::string>& tokens, auto& table) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return std::find(table.begin(), table.end(), t) != table.end(); });
}

}  // namespace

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
  std::string v = ascii_lower(trim_unicode(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The session type is lowered but not trimmed, unlike the flags: "Wayland" counts, " wayland" does
// not.
bool is_wayland_session(const SessionEnv& env) {
  if (env.wayland_display) return true;
  return env.xdg_session_type && ascii_lower(*env.xdg_session_type) == "wayland";
}

// A recognised word in QZ_LINUX_DECORATIONS decides alone, and "auto" skips the force and no
// flags. An empty or unlisted word falls through to those flags, where force beats no.
bool use_decorations(const SessionEnv& env) {
  if (env.linux_decorations) {
    std::string v = ascii_lower(trim_unicode(*env.linux_decorations));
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
  // The names from all three variables are pooled, so KDE in one and hyprland in another still
  // counts as tiling.
  for (const auto* var : {&env.xdg_current_desktop, &env.xdg_session_desktop, &env.desktop_session}) {
    if (!*var) continue;
    std::string_view rest = **var;
    while (true) {
      // For "Unlisted: GNOME" the first pass finds the colon at 8 and keeps "unlisted"; the second
      // finds none, takes the rest, keeps "gnome" and stops.
      size_t colon = rest.find(':');
      std::string token = ascii_lower(trim_unicode(rest.substr(0, colon)));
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
