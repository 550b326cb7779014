// The star field behind the page, as a pure model: the stars made for a size from a seed,
// and what is drawn of them at a time. The window draws it natively (sky_view.cpp); the
// page draws the same field on its own canvas only where no window does it for it.
#pragma once
#include <cstdint>
#include <vector>

namespace qy::sky {

// One star as it was made: a place in device pixels, a depth of 1 (far) to 3 (near) and a
// phase of its twinkle.
struct Star {
  double x = 0;
  double y = 0;
  int z = 1;
  double phase = 0;
};

struct Field {
  int width = 0;   // device pixels
  int height = 0;
  double ratio = 1;  // device pixels per window pixel, at most 2
  std::vector<Star> stars;
};

// The field for a window of width by height (window pixels) at a device ratio: ratio at
// most 2, round(width * height / 2600) stars with places uniform over the device pixels and
// phases uniform in [0, 6.3), star i of depth (i mod 3) + 1. The same seed makes the same
// field.
Field make(int width, int height, double ratio, std::uint64_t seed);

// One square to draw, in device pixels, over black.
struct Dot {
  double x = 0;
  double y = 0;
  double side = 0;
  double alpha = 0;
  bool amber = false;  // amber (#e8b04b) rather than chalk (#eef1fb)
};

// The field at time t (milliseconds). Each star's opacity is 0.25 + 0.2 z, times, unless
// still, 0.75 + 0.25 sin(t / 1400 + phase); it drifts right by 0.004 z device pixels per
// millisecond unless still, wrapping at the width; it is amber when the tunnel is on and
// the star is near (z = 3). Writes into out, which keeps its storage between drawings.
void at(const Field& field, double t, bool on, bool still, std::vector<Dot>& out);

// The longest wait between two drawings that keeps what is seen smooth: no star moves more
// than one device pixel and no opacity changes by more than 3/255 from one drawing to the
// next.
double gapMs();

}  // namespace qy::sky
