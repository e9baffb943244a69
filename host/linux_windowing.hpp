#pragma once
// The desktop-session environment as one snapshot, and the decision whether
// windows get system decorations. Pure functions over the snapshot, so the
// whole decision is testable without a display.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvi::linux_windowing {

struct SessionEnv {
  // Presence flags: set when the variable exists, whatever its value.
  bool wayland_display = false;
  // Optional texts: present when set to valid UTF-8 (empty counts as present).
  std::optional<std::string> xdg_session_type{};
  std::optional<std::string> xdg_current_desktop{};
  std::optional<std::string> xdg_session_desktop{};
  std::optional<std::string> desktop_session{};
  std::optional<std::string> allow_wayland{};
  std::optional<std::string> force_x11{};
  std::optional<std::string> force_wayland{};
  std::optional<std::string> linux_decorations{};
  std::optional<std::string> force_decorations{};
  std::optional<std::string> no_decorations{};
  bool i3sock = false;

  // Reads the current process environment; never fails.
  static SessionEnv capture();
  // The same over any lookup (nullptr = unset).
  static SessionEnv capture(const std::function<const char*(const char*)>& getenv);
};

// "1", "on", "yes" or "true" after trimming, ignoring ASCII case.
bool is_truthy(const std::optional<std::string>& value);
bool is_wayland_session(const SessionEnv& env);

// True means system decorations (drawn by the toolkit or window manager).
bool use_decorations(const SessionEnv& env);
bool default_use_decorations(const SessionEnv& env);

}  // namespace halvi::linux_windowing
