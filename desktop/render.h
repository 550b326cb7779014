// How the window draws: WebKit's painting and GTK's renderer, chosen from what the machine
// has. The choice is pure; render_probe.cpp gathers the facts and applies it before the web
// view is made.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qy::ui {

// What the machine has, as far as drawing the window goes.
struct Machine {
  // The user's own settings, as set (unset: nullopt): WebKit's
  // WEBKIT_SKIA_ENABLE_CPU_RENDERING, and Mesa's LIBGL_ALWAYS_SOFTWARE and GALLIUM_DRIVER.
  std::optional<std::string> cpuPainting;
  std::optional<std::string> alwaysSoftware;
  std::optional<std::string> galliumDriver;
  // A GPU the display can draw with: a DRM render node, and on X11 a server that lets
  // clients render directly (DRI3). Without one, GL is drawn on the CPU.
  bool gpu = false;
  // The GL renderer as the driver names it ("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa Intel(R)
  // UHD Graphics 620"); empty when there is no GL. Asked only when the rest cannot tell:
  // loading a GL driver costs a quarter of a second and some 30 MB.
  std::function<std::string()> glRenderer;
};

struct Rendering {
  // A value for WEBKIT_SKIA_ENABLE_CPU_RENDERING before the web view is made; empty leaves
  // it alone.
  std::string cpuPainting;
};

Rendering chooseRendering(const Machine& machine);

// Whether a GL renderer's name is one of Mesa's renderers that run on the CPU.
bool softwareRenderer(std::string_view renderer);

// At the edge (render_probe.cpp): this machine's facts, and the choice put in place.
Machine thisMachine();
void applyRendering(const Rendering& rendering);

}  // namespace qy::ui
