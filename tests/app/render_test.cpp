// How the window draws, from what the machine has: GL on the CPU keeps WebKit's compositing
// off and GTK on cairo; a GPU keeps their defaults; what the user set wins.
#include "app/render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qy::ui {
namespace {

using std::nullopt;

struct Case {
  const char* name;
  // The machine.
  std::optional<std::string> compositing, gsk, alwaysSoftware, gallium;
  bool gpu;
  std::optional<std::string> renderer;  // nullopt: no way to ask
  bool mallocTuned;
  // The choice, and whether the renderer had to be asked.
  std::string setCompositing, setGsk;
  bool keep;
  bool asked;
};

const char* const kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
const char* const kIntel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";

const Case kCases[] = {
    // Xvfb, a VM without a GPU: nothing to ask, all software.
    {"no gpu", nullopt, nullopt, nullopt, nullopt, false, nullopt, false, "1", "cairo", true, false},
    {"no gpu, a renderer not asked", nullopt, nullopt, nullopt, nullopt, false, kIntel, false, "1",
     "cairo", true, false},
    // A render node and a display that can use it: the renderer decides.
    {"gpu", nullopt, nullopt, nullopt, nullopt, true, kIntel, false, "", "", false, true},
    {"radeon", nullopt, nullopt, nullopt, nullopt, true, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)",
     false, "", "", false, true},
    {"llvmpipe", nullopt, nullopt, nullopt, nullopt, true, kLlvmpipe, false, "1", "cairo", true, true},
    {"softpipe", nullopt, nullopt, nullopt, nullopt, true, "softpipe", false, "1", "cairo", true, true},
    {"swrast", nullopt, nullopt, nullopt, nullopt, true, "Mesa swrast", false, "1", "cairo", true, true},
    {"zink over llvmpipe", nullopt, nullopt, nullopt, nullopt, true, "zink (llvmpipe (LLVM 15.0.6, 256 bits))",
     false, "1", "cairo", true, true},
    {"software rasterizer", nullopt, nullopt, nullopt, nullopt, true, "Software Rasterizer", false, "1",
     "cairo", true, true},
    {"no gl at all", nullopt, nullopt, nullopt, nullopt, true, "", false, "1", "cairo", true, true},
    {"gpu, no way to ask", nullopt, nullopt, nullopt, nullopt, true, nullopt, false, "1", "cairo", true,
     false},
    // Mesa told to draw on the CPU: so it will, whatever the renderer would have been.
    {"LIBGL_ALWAYS_SOFTWARE=1", nullopt, nullopt, "1", nullopt, true, kIntel, false, "1", "cairo", true,
     false},
    {"LIBGL_ALWAYS_SOFTWARE=true", nullopt, nullopt, "true", nullopt, true, kIntel, false, "1", "cairo",
     true, false},
    {"LIBGL_ALWAYS_SOFTWARE=0", nullopt, nullopt, "0", nullopt, true, kIntel, false, "", "", false, true},
    {"GALLIUM_DRIVER=llvmpipe", nullopt, nullopt, nullopt, "llvmpipe", true, kIntel, false, "1", "cairo",
     true, false},
    {"GALLIUM_DRIVER=iris", nullopt, nullopt, nullopt, "iris", true, kIntel, false, "", "", false, true},
    // The user's own values stay, and the other one is still chosen.
    {"user compositing on", "0", nullopt, nullopt, nullopt, false, nullopt, false, "", "cairo", false,
     false},
    {"user compositing off on a gpu", "1", nullopt, nullopt, nullopt, true, kIntel, false, "", "", true,
     true},
    {"user gl renderer", nullopt, "gl", nullopt, nullopt, false, nullopt, false, "1", "", true, false},
    {"user both, software", "1", "gl", nullopt, nullopt, false, nullopt, false, "", "", true, false},
    {"user both, gpu", "0", "ngl", nullopt, nullopt, true, kLlvmpipe, false, "", "", false, false},
    // An allocator the user tuned is left as it is.
    {"user malloc", nullopt, nullopt, nullopt, nullopt, false, nullopt, true, "1", "cairo", false, false},
};

TEST(Render, ChoosesFromTheMachine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    Machine machine;
    machine.compositingMode = c.compositing;
    machine.gskRenderer = c.gsk;
    machine.alwaysSoftware = c.alwaysSoftware;
    machine.galliumDriver = c.gallium;
    machine.gpu = c.gpu;
    machine.mallocTuned = c.mallocTuned;
    if (c.renderer) {
      machine.glRenderer = [&] {
        ++asked;
        return *c.renderer;
      };
    }
    const Rendering r = chooseRendering(machine);
    EXPECT_EQ(r.compositingMode, c.setCompositing);
    EXPECT_EQ(r.gskRenderer, c.setGsk);
    EXPECT_EQ(r.keepFrameMemory, c.keep);
    // Loading a GL driver is costly: at most once, and only when nothing else tells.
    EXPECT_EQ(asked, c.asked ? 1 : 0);
  }
}

}  // namespace
}  // namespace qy::ui
