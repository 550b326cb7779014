#include "desktop/sky.h"

#include <algorithm>
#include <cmath>

namespace qy::sky {
namespace {

constexpr double kDrift = 0.004;     // device pixels per millisecond, per unit of depth
constexpr double kTwinkle = 1400;    // milliseconds per radian
constexpr double kPhases = 6.3;
constexpr double kAreaPerStar = 2600;
constexpr int kNearest = 3;

// splitmix64: small, fast and the same on every platform, which a standard engine's
// distributions are not.
struct Numbers {
  std::uint64_t state;
  double next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;  // uniform in [0, 1)
  }
};

double baseAlpha(int z) { return 0.25 + 0.2 * z; }

}  // namespace

Field make(int width, int height, double ratio, std::uint64_t seed) {
  Field field;
  width = std::max(width, 0);
  height = std::max(height, 0);
  field.ratio = ratio > 0 ? std::min(ratio, 2.0) : 1.0;
  field.width = static_cast<int>(std::floor(width * field.ratio));
  field.height = static_cast<int>(std::floor(height * field.ratio));
  const auto count =
      static_cast<std::size_t>(std::llround(static_cast<double>(width) * height / kAreaPerStar));
  Numbers numbers{seed};
  field.stars.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Star star;
    star.x = numbers.next() * field.width;
    star.y = numbers.next() * field.height;
    star.z = static_cast<int>(i % 3) + 1;
    star.phase = numbers.next() * kPhases;
    field.stars.push_back(star);
  }
  return field;
}

void at(const Field& field, double t, bool on, bool still, std::vector<Dot>& out) {
  out.clear();
  out.reserve(field.stars.size());
  const double w = field.width > 0 ? field.width : 1;
  for (const Star& star : field.stars) {
    Dot dot;
    dot.alpha = baseAlpha(star.z);
    dot.x = star.x;
    if (!still) {
      dot.alpha *= 0.75 + 0.25 * std::sin(t / kTwinkle + star.phase);
      dot.x = std::fmod(star.x + t * kDrift * star.z, w);
    }
    dot.y = star.y;
    dot.side = 0.8 * star.z;
    dot.amber = on && star.z == kNearest;
    out.push_back(dot);
  }
}

double gapMs() {
  const double move = 1.0 / (kDrift * kNearest);
  // The steepest change of opacity: the nearest star's, where the sine is steepest.
  const double fade = (3.0 / 255) / (baseAlpha(kNearest) * 0.25 / kTwinkle);
  return std::min(move, fade);
}

}  // namespace qy::sky
