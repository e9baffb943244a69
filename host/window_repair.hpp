#pragma once
// Size checks of the main window, free of toolkit calls.
#include <optional>

namespace halvi {

struct WindowMode {
  bool maximized = true, minimized = true, fullscreen = true;  // a failed query counts as true
};

struct PhysicalSize {
  int width = 0, height = 0;
};

inline constexpr int USABLE_WIDTH = 320;
inline constexpr int USABLE_HEIGHT = 240;

inline bool usable_size(PhysicalSize s) { return s.width >= USABLE_WIDTH && s.height >= USABLE_HEIGHT; }

// A restored size too small to use is repaired, unless the window is
// maximised, minimised or full-screen (their sizes are the desktop's).
inline bool needs_repair(std::optional<PhysicalSize> size, WindowMode mode) {
  if (!size) return false;
  if (mode.maximized || mode.minimized || mode.fullscreen) return false;
  return !usable_size(*size);
}

}  // namespace halvi
