/*
 * Decides whether WebKit should paint without GL, by loading EGL at run time, making a throwaway
 * context and reading the name of its renderer. The probe runs at most once per process through
 * these entry points: its result sits in one shared future, filled either by a thread started
 * early or by the first caller that needs the answer. The decision itself is a plain function of
 * that result and of the user's environment, so it can be tested without a display.
 */
#include "gtk/rendering_mode.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "base/utf8.hpp"

namespace halvi::gtk {

namespace {
constexpr const char* DISABLE_COMPOSITING = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* FORCE_COMPOSITING = "WEBKIT_FORCE_COMPOSITING_MODE";
}  // namespace

// The names below must stay in lower case, since the renderer is lowered before the search. "AMD
// Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)" does not match, because "llvmpipe" is looked for
// as a whole; an empty renderer matches nothing.
bool is_software_renderer(const std::string& renderer) {
  std::string r = ascii_lower(renderer);
  for (const char* name :
       {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver"})
    if (r.find(name) != std::string::npos) return true;
  return false;
}

bool composite_without_gl(const GlOffer& offer, bool user_chose) {
  return !user_chose && offer.egl && is_software_renderer(offer.renderer);
}

GlOffer probe_gl_offer() {
  GlOffer offer;
  void* lib = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return offer;
  auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
  if (!get_proc) {
    dlclose(lib);
    return offer;
  }
  // The library's own symbols come first because older EGL versions need not return core functions
  // from eglGetProcAddress; extension functions usually come only from there.
  auto fn = [&](const char* name) -> void* {
    if (void* f = dlsym(lib, name)) return f;
    return reinterpret_cast<void*>(get_proc(name));
  };
  auto query_string = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(fn("eglQueryString"));
  auto get_display = reinterpret_cast<PFNEGLGETDISPLAYPROC>(fn("eglGetDisplay"));
  auto platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(fn("eglGetPlatformDisplayEXT"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(fn("eglInitialize"));
  auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(fn("eglTerminate"));
  auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(fn("eglBindAPI"));
  auto choose_config = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(fn("eglChooseConfig"));
  auto create_context = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(fn("eglCreateContext"));
  auto destroy_context = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(fn("eglDestroyContext"));
  auto create_pbuffer = reinterpret_cast<PFNEGLCREATEPBUFFERSURFACEPROC>(fn("eglCreatePbufferSurface"));
  auto destroy_surface = reinterpret_cast<PFNEGLDESTROYSURFACEPROC>(fn("eglDestroySurface"));
  auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(fn("eglMakeCurrent"));
  using GetString = const unsigned char* (*)(unsigned);
  auto gl_string = reinterpret_cast<GetString>(fn("glGetString"));
  // platform_display is left out of this check: it belongs to an extension, and the default
  // display serves without it.
  if (!query_string || !get_display || !initialize || !terminate || !bind_api || !choose_config || !create_context ||
      !destroy_context || !create_pbuffer || !destroy_surface || !make_current || !gl_string) {
    dlclose(lib);
    return offer;
  }
  // The GPU as the driver finds it, whatever the session's windowing: the
  // surfaceless platform where it exists, else the default display.
  EGLDisplay display = EGL_NO_DISPLAY;
  // Asking without a display gives the client extensions, or null where EGL cannot list them.
  const char* client = query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client && std::strstr(client, "EGL_MESA_platform_surfaceless") && platform_display)
    display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) display = get_display(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !initialize(display, nullptr, nullptr)) {
    dlclose(lib);
    return offer;
  }
  // Set before any context is tried, so a failure further down leaves an empty renderer and GL
  // compositing stays on.
  offer.egl = true;
  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // eglChooseConfig can succeed with no match, hence the count.
  if (bind_api(EGL_OPENGL_ES_API) && choose_config(display, config_attrs, &config, 1, &configs) && configs > 0) {
    EGLContext context = create_context(display, config, EGL_NO_CONTEXT, context_attrs);
    EGLSurface surface = create_pbuffer(display, config, surface_attrs);
    // glGetString answers only with a current context; a 1x1 off-screen surface is enough for
    // that.
    if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && make_current(display, surface, surface, context)) {
      constexpr unsigned GL_RENDERER = 0x1F01;
      if (auto* name = gl_string(GL_RENDERER)) offer.renderer = reinterpret_cast<const char*>(name);
      // Released first, as EGL puts off destroying a context or surface that is still current.
      make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) destroy_surface(display, surface);
    if (context != EGL_NO_CONTEXT) destroy_context(display, context);
  }
  terminate(display);
  // The driver stays loaded: unloading it is not safe for every driver.
  return offer;
}

namespace {
std::mutex PROBE_MUTEX;
std::shared_future<GlOffer> PROBE;  // under PROBE_MUTEX
}  // namespace

void start_gl_probe() {
  std::lock_guard lock(PROBE_MUTEX);
  // Keeping the future matters: dropping the last one from std::async would block here until the
  // probe ended.
  if (!PROBE.valid()) PROBE = std::async(std::launch::async, probe_gl_offer).share();
}

const GlOffer& gl_offer() {
  std::shared_future<GlOffer> answer;
  {
    std::lock_guard lock(PROBE_MUTEX);
    // Deferred, so the probe runs inside get() on the first caller's thread, after the lock is
    // released.
    if (!PROBE.valid()) PROBE = std::async(std::launch::deferred, probe_gl_offer).share();
    answer = PROBE;
  }
  // The reference outlives the local copy because PROBE holds the same state and is not replaced
  // once valid.
  return answer.get();
}

bool user_chose_compositing() {
  // Either variable, even empty, is the user's own choice.
  return std::getenv(DISABLE_COMPOSITING) || std::getenv(FORCE_COMPOSITING);
}

}  // namespace halvi::gtk
