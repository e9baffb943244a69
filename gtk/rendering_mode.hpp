#pragma once
// How WebKit composites the window, chosen from what the display's GL
// offers. With only a software rasteriser, WebKit's GL compositing compiles
// each shader on the processor the first time a kind of layer is shown: the
// first open of a dialog froze the window for up to a second and a half,
// and some 150-500 ms on every later start. Painting without GL compositing
// shows it at once.
#include <string>

namespace halvi::gtk {

// What EGL reports for the display.
struct GlOffer {
  bool egl = false;      // an EGL display could be initialised
  std::string renderer;  // GL_RENDERER of a context on it; empty when none could be made
};

// Whether the renderer is a software rasteriser (pure).
bool is_software_renderer(const std::string& renderer);

// Whether WebKit composites without GL (pure): only when EGL named a software
// rasteriser, and never when the user set either of WebKit's own compositing
// variables (`user_chose`). A display that reports nothing is left to WebKit.
bool composite_without_gl(const GlOffer& offer, bool user_chose);

// Asks EGL (loaded at run time, so a system without it starts all the same).
// Some 40 ms with a software rasteriser, most of it loading the driver.
GlOffer probe_gl_offer();

// Starts the probe on a thread of its own, at process entry, so that its
// answer is there when the first view is made; gl_offer() waits for it (and
// probes here and now when nothing started it).
void start_gl_probe();
const GlOffer& gl_offer();

// Whether the user set WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_FORCE_COMPOSITING_MODE.
bool user_chose_compositing();

}  // namespace halvi::gtk
