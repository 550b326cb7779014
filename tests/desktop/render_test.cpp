// How the window draws, from what the machine has: GL on the CPU has WebKit paint on the
// CPU too; a GPU keeps WebKit's default; what the user set wins.
#include "desktop/render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qy::ui {
namespace {

using std::nullopt;

struct Case {
  const char* name;
  // The machine.
  std::optional<std::string> cpuPainting, alwaysSoftware, gallium;
  bool gpu;
  std::optional<std::string> renderer;  // nullopt: no way to ask
  // The choice, and whether the renderer had to be asked.
  std::string setCpuPainting;
  bool asked;
};

const char* const kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
const char* const kIntel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";

const Case kCases[] = {
    // Xvfb, a VM without a GPU: nothing to ask, all software.
    {"no gpu", nullopt, nullopt, nullopt, false, nullopt, "1", false},
    {"no gpu, a renderer not asked", nullopt, nullopt, nullopt, false, kIntel, "1", false},
    // A render node and a display that can use it: the renderer decides.
    {"gpu", nullopt, nullopt, nullopt, true, kIntel, "", true},
    {"radeon", nullopt, nullopt, nullopt, true, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", "", true},
    {"llvmpipe", nullopt, nullopt, nullopt, true, kLlvmpipe, "1", true},
    {"softpipe", nullopt, nullopt, nullopt, true, "softpipe", "1", true},
    {"swrast", nullopt, nullopt, nullopt, true, "Mesa swrast", "1", true},
    {"zink over llvmpipe", nullopt, nullopt, nullopt, true, "zink (llvmpipe (LLVM 15.0.6, 256 bits))", "1", true},
    {"software rasterizer", nullopt, nullopt, nullopt, true, "Software Rasterizer", "1", true},
    {"no gl at all", nullopt, nullopt, nullopt, true, "", "1", true},
    {"gpu, no way to ask", nullopt, nullopt, nullopt, true, nullopt, "1", false},
    // Mesa told to draw on the CPU: so it will, whatever the renderer would have been.
    {"LIBGL_ALWAYS_SOFTWARE=1", nullopt, "1", nullopt, true, kIntel, "1", false},
    {"LIBGL_ALWAYS_SOFTWARE=true", nullopt, "true", nullopt, true, kIntel, "1", false},
    {"LIBGL_ALWAYS_SOFTWARE=0", nullopt, "0", nullopt, true, kIntel, "", true},
    {"GALLIUM_DRIVER=llvmpipe", nullopt, nullopt, "llvmpipe", true, kIntel, "1", false},
    {"GALLIUM_DRIVER=iris", nullopt, nullopt, "iris", true, kIntel, "", true},
    // The user's own value stays, and nothing is asked.
    {"user gpu painting, software", "0", nullopt, nullopt, false, nullopt, "", false},
    {"user cpu painting, gpu", "1", nullopt, nullopt, true, kIntel, "", false},
};

TEST(Render, ChoosesFromTheMachine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    Machine machine;
    machine.cpuPainting = c.cpuPainting;
    machine.alwaysSoftware = c.alwaysSoftware;
    machine.galliumDriver = c.gallium;
    machine.gpu = c.gpu;
    if (c.renderer) {
      machine.glRenderer = [&] {
        ++asked;
        return *c.renderer;
      };
    }
    const Rendering r = chooseRendering(machine);
    EXPECT_EQ(r.cpuPainting, c.setCpuPainting);
    // Loading a GL driver is costly: at most once, and only when nothing else tells.
    EXPECT_EQ(asked, c.asked ? 1 : 0);
  }
}

}  // namespace
}  // namespace qy::ui
