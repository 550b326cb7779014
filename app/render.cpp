#include "app/render.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qy::ui {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Mesa reads its boolean variables this way: 1, true and yes are true.
bool mesaTrue(const std::optional<std::string>& value) {
  if (!value) {
    return false;
  }
  const std::string v = lower(*value);
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

bool softwareRenderer(std::string_view renderer) {
  const std::string name = lower(renderer);
  constexpr std::array<std::string_view, 4> kSoftware{"llvmpipe", "softpipe", "swrast",
                                                      "software rasterizer"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

// Measured under Xvfb with openbox, where GL is Mesa's llvmpipe on the CPU (bench/idle_bench.sh,
// bench/window_bench.sh):
//   - WebKit's compositing mode draws every layer again through software GL on every frame,
//     a core or more while the page moves. Without it WebKit paints only what changed into one
//     image, and the page paints sooner and holds less memory.
//   - GTK's GL renderer then draws a frame of the page in about a fifth less CPU time than its
//     cairo renderer (the X server's share goes), but holds some 65 MB more and shows the first
//     frame later; at rest the page draws few frames, so the memory weighs more.
//   - GTK's cairo renderer makes a window-sized image for every frame. glibc hands the freed
//     image back to the system and faults it in again each time (some 450 page faults a frame):
//     kept in the heap, a frame costs a quarter less CPU time, for 3 to 5 MB.
// With a GPU it is the other way round: compositing and GTK's GL renderer draw on the GPU and
// spare the CPU, so their defaults stay. Each fact is asked for only while it still matters,
// the costly renderer name last. A value the user set wins.
Rendering chooseRendering(const Machine& machine) {
  Rendering rendering;
  const bool decided = machine.compositingMode && machine.gskRenderer;
  const bool software =
      !decided && (mesaTrue(machine.alwaysSoftware) ||
                   (machine.galliumDriver && softwareRenderer(*machine.galliumDriver)) ||
                   !machine.gpu || !machine.glRenderer ||
                   [&] {
                     const std::string renderer = machine.glRenderer();
                     return renderer.empty() || softwareRenderer(renderer);
                   }());
  if (software && !machine.compositingMode) {
    rendering.compositingMode = "1";
  }
  if (software && !machine.gskRenderer) {
    rendering.gskRenderer = "cairo";
  }
  // WebKit takes any value of its variable but "0" as compositing off.
  const bool compositingOff =
      machine.compositingMode ? *machine.compositingMode != "0" : software;
  rendering.keepFrameMemory = compositingOff && !machine.mallocTuned;
  return rendering;
}

}  // namespace qy::ui
