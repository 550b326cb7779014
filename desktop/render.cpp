#include "desktop/render.h"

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

// The page lies over the star field that the window draws, so the web view is transparent.
// WebKit's compositing stays on, whatever the machine: without it, WebKit 2.50 lays each
// update of a transparent page over what was there before (moved text leaves its old
// place drawn). GTK keeps its default renderer: GL, which on the CPU (Mesa's llvmpipe)
// draws the field's frames in about half the time of its cairo renderer, which also hands
// the X server the whole window each time.
//
// Measured under Xvfb with openbox (bench/idle_bench.sh, bench/window_bench.sh): where GL
// runs on the CPU, WebKit painting its layers with Skia on the CPU rather than through GL
// costs the same at rest and holds some 40 MB less in the web process. With a GPU, its
// default (GL) stays. Each fact is asked for only while it still matters, the costly
// renderer name last. A value the user set wins.
Rendering chooseRendering(const Machine& machine) {
  Rendering rendering;
  if (machine.cpuPainting) {
    return rendering;
  }
  const bool software = mesaTrue(machine.alwaysSoftware) ||
                        (machine.galliumDriver && softwareRenderer(*machine.galliumDriver)) ||
                        !machine.gpu || !machine.glRenderer || [&] {
                          const std::string renderer = machine.glRenderer();
                          return renderer.empty() || softwareRenderer(renderer);
                        }();
  if (software) {
    rendering.cpuPainting = "1";
  }
  return rendering;
}

}  // namespace qy::ui
