#include "gtk/rendering_mode.hpp"

#include <gtest/gtest.h>

namespace halvi::gtk {
namespace {

// What displays offer, as EGL reports them, and whether WebKit composites without GL.
TEST(RenderingMode, OnlyASoftwareRasteriserTurnsGlCompositingOff) {
  struct Case {
    const char* what;
    GlOffer offer;
    bool without_gl;
  };
  for (const Case& c : std::vector<Case>{
           {"Mesa's llvmpipe (a virtual display, no GPU)", {true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, true},
           {"Mesa's softpipe", {true, "softpipe"}, true},
           {"the classic software rasteriser", {true, "Software Rasterizer"}, true},
           {"SwiftShader", {true, "Google SwiftShader"}, true},
           {"WSL's WARP", {true, "D3D12 (Microsoft Basic Render Driver)"}, true},
           {"a name in capitals", {true, "LLVMPIPE"}, true},
           {"an Intel GPU", {true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, false},
           {"an AMD GPU, its compiler named", {true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)"}, false},
           {"NVIDIA's driver", {true, "NVIDIA GeForce RTX 3060/PCIe/SSE2"}, false},
           {"a virtual GPU", {true, "virgl (Intel(R) UHD Graphics 620)"}, false},
           {"EGL without a context", {true, ""}, false},
           {"no EGL at all", {false, ""}, false},
           // Only what EGL itself reported counts.
           {"a software name without EGL", {false, "llvmpipe"}, false},
       }) {
    EXPECT_EQ(composite_without_gl(c.offer, false), c.without_gl) << c.what;
    // The user's own choice of WebKit's compositing always stands.
    EXPECT_FALSE(composite_without_gl(c.offer, true)) << c.what;
  }
}

}  // namespace
}  // namespace halvi::gtk
