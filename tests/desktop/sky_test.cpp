// The star field's model: the stars made for a size, what a drawing shows of them, and the
// gap between drawings that keeps the look smooth.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "desktop/sky.h"

namespace qy::sky {
namespace {

struct Size {
  int width;
  int height;
  double ratio;
  int deviceWidth;
  int deviceHeight;
  std::size_t stars;
};

TEST(SkyField, MadeForTheWindowsSize) {
  const Size sizes[] = {
      {440, 680, 1, 440, 680, 115},      // the window as it opens
      {360, 560, 2, 720, 1120, 78},      // the smallest, on a dense screen
      {2560, 1440, 3, 5120, 2880, 1418}, // the ratio stops at 2
      {440, 680, 0, 440, 680, 115},      // no ratio given: 1
      {1, 1, 1, 1, 1, 0},
      {0, 0, 1, 0, 0, 0},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " at " << s.ratio);
    const Field f = make(s.width, s.height, s.ratio, 7);
    EXPECT_EQ(f.width, s.deviceWidth);
    EXPECT_EQ(f.height, s.deviceHeight);
    ASSERT_EQ(f.stars.size(), s.stars);
    for (std::size_t i = 0; i < f.stars.size(); ++i) {
      const Star& star = f.stars[i];
      EXPECT_EQ(star.z, static_cast<int>(i % 3) + 1);
      EXPECT_GE(star.x, 0);
      EXPECT_LT(star.x, f.width);
      EXPECT_GE(star.y, 0);
      EXPECT_LT(star.y, f.height);
      EXPECT_GE(star.phase, 0);
      EXPECT_LT(star.phase, 6.3);
    }
  }
}

TEST(SkyField, PlacesAreSpreadOverTheWholeWindowAndFollowTheSeed) {
  const Field a = make(1200, 900, 1, 1);
  const Field b = make(1200, 900, 1, 1);
  const Field c = make(1200, 900, 1, 2);
  int quarters[4] = {};
  for (std::size_t i = 0; i < a.stars.size(); ++i) {
    EXPECT_EQ(a.stars[i].x, b.stars[i].x);
    quarters[(a.stars[i].x >= 600 ? 1 : 0) + (a.stars[i].y >= 450 ? 2 : 0)]++;
  }
  EXPECT_NE(a.stars[0].x, c.stars[0].x);
  // 415 stars: each quarter holds about 104; a skewed generator would leave one far off.
  for (int q : quarters) {
    EXPECT_GT(q, 70);
    EXPECT_LT(q, 140);
  }
}

TEST(SkyField, DrawingFollowsTheFormulas) {
  const Field f = make(440, 680, 1, 3);
  std::vector<Dot> dots;
  for (const double t : {0.0, 1234.5, 86'400'000.0}) {
    for (const bool on : {false, true}) {
      at(f, t, on, false, dots);
      ASSERT_EQ(dots.size(), f.stars.size());
      for (std::size_t i = 0; i < dots.size(); ++i) {
        const Star& s = f.stars[i];
        const double alpha = (0.25 + 0.2 * s.z) * (0.75 + 0.25 * std::sin(t / 1400 + s.phase));
        EXPECT_NEAR(dots[i].alpha, alpha, 1e-12);
        EXPECT_NEAR(dots[i].x, std::fmod(s.x + t * 0.004 * s.z, f.width), 1e-6);
        EXPECT_LT(dots[i].x, f.width);
        EXPECT_EQ(dots[i].y, s.y);
        EXPECT_NEAR(dots[i].side, 0.8 * s.z, 1e-12);
        EXPECT_EQ(dots[i].amber, on && s.z == 3);
      }
    }
  }
}

TEST(SkyField, StillStandsAtItsPlacesWithoutTwinkle) {
  const Field f = make(440, 680, 1, 3);
  std::vector<Dot> dots;
  at(f, 99'999, true, true, dots);
  for (std::size_t i = 0; i < dots.size(); ++i) {
    EXPECT_EQ(dots[i].x, f.stars[i].x);
    EXPECT_NEAR(dots[i].alpha, 0.25 + 0.2 * f.stars[i].z, 1e-12);
    EXPECT_EQ(dots[i].amber, f.stars[i].z == 3);
  }
}

// Largest move of a star (across the wrap, the short way) and largest change of opacity
// between the drawings at t and t + gap.
struct Step {
  double move = 0;
  double fade = 0;
};

Step largestStep(const Field& f, double gap) {
  std::vector<Dot> a;
  std::vector<Dot> b;
  Step step;
  for (double t = 0; t < 40'000; t += 37) {
    at(f, t, false, false, a);
    at(f, t + gap, false, false, b);
    for (std::size_t i = 0; i < a.size(); ++i) {
      double dx = std::fabs(b[i].x - a[i].x);
      dx = std::min(dx, f.width - dx);
      step.move = std::max(step.move, dx);
      step.fade = std::max(step.fade, std::fabs(b[i].alpha - a[i].alpha));
    }
  }
  return step;
}

TEST(SkyField, TheGapKeepsEveryStepWithinWhatTheEyeTakesForSmooth) {
  const Field f = make(800, 600, 1, 11);
  const Step within = largestStep(f, gapMs());
  EXPECT_LE(within.move, 1.0);
  EXPECT_LE(within.fade, 3.0 / 255 + 1e-9);
  // And it is the longest such gap: a tenth more and the opacity steps past the bound, so
  // the window draws no more often than it must.
  const Step beyond = largestStep(f, gapMs() * 1.1);
  EXPECT_GT(beyond.fade, 3.0 / 255);
  EXPECT_GT(gapMs(), 3 * 1000.0 / 60);  // fewer than one drawing in three frames
}

}  // namespace
}  // namespace qy::sky
