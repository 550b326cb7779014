// How the window draws: WebKit's compositing mode, GTK's renderer and the UI process's
// allocator, chosen from what the machine has. The choice is pure; render_probe.cpp
// gathers the facts and applies it before the web view is made.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qy::ui {

// What the machine has, as far as drawing the window goes.
struct Machine {
  // The user's own settings, as set (unset: nullopt): WebKit's WEBKIT_DISABLE_COMPOSITING_MODE,
  // GTK's GSK_RENDERER, and Mesa's LIBGL_ALWAYS_SOFTWARE and GALLIUM_DRIVER.
  std::optional<std::string> compositingMode;
  std::optional<std::string> gskRenderer;
  std::optional<std::string> alwaysSoftware;
  std::optional<std::string> galliumDriver;
  // The user tuned glibc's allocator (a MALLOC_*_ variable, or glibc.malloc in GLIBC_TUNABLES).
  bool mallocTuned = false;
  // A GPU the display can draw with: a DRM render node, and on X11 a server that lets
  // clients render directly (DRI3). Without one, GL is drawn on the CPU.
  bool gpu = false;
  // The GL renderer as the driver names it ("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa Intel(R)
  // UHD Graphics 620"); empty when there is no GL. Asked only when the rest cannot tell:
  // loading a GL driver costs a quarter of a second and some 30 MB.
  std::function<std::string()> glRenderer;
};

struct Rendering {
  // Values for the environment before the web view is made; empty leaves a variable alone.
  std::string compositingMode;  // WEBKIT_DISABLE_COMPOSITING_MODE
  std::string gskRenderer;      // GSK_RENDERER
  // Keep freed memory of frame size in the heap rather than giving it back to the system
  // after every frame.
  bool keepFrameMemory = false;
};

Rendering chooseRendering(const Machine& machine);

// Whether a GL renderer's name is one of Mesa's renderers that run on the CPU.
bool softwareRenderer(std::string_view renderer);

// At the edge (render_probe.cpp): this machine's facts, and the choice put in place.
Machine thisMachine();
void applyRendering(const Rendering& rendering);

}  // namespace qy::ui
