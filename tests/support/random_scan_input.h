// Random cascades and grey frames for checking the fast scan against the reference scan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "common/image.h"
#include "tindrel/cascade.h"

namespace quorvane::testing {

using tindrel::HaarClassifier;
using tindrel::HaarClassifierFeatureRect;
using tindrel::HaarClassifierStage;
using tindrel::HaarClassifierStageClassifier;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Raw generator output reduced with a modulo by callers; the order of these draws decides what a
// seed produces.
inline std::uint32_t R(std::mt19937& rng) { return static_cast<std::uint32_t>(rng()); }

inline common::GreyImage random_grey(std::mt19937& rng, std::uint32_t w, std::uint32_t h) {
  common::GreyImage g(w, h);
  // Smooth areas and hard edges both: a few random blocks over noise.
  std::uniform_int_distribution<int> noise(0, 255);
  // Noise stays in 0 to 63, so the blocks drawn over it, with values up to 255, usually stand out
  // as hard edges.
  for (auto& v : g.samples()) v = static_cast<std::uint8_t>(noise(rng) / 4);
  for (int b = 0; b < 4; ++b) {
    // The modulo needs a width and height of at least 1.
    const std::uint32_t x0 = R(rng) % w, y0 = R(rng) % h;
    const std::uint8_t v = static_cast<std::uint8_t>(noise(rng));
    // Both end bounds are drawn again on each loop test, so rows of a block differ in length and
    // the number of draws varies.
    for (std::uint32_t y = y0; y < std::min(h, y0 + 1 + R(rng) % h); ++y)
      for (std::uint32_t x = x0; x < std::min(w, x0 + 1 + R(rng) % w); ++x) g.set(x, y, v);
  }
  return g;
}

// Random RGB pixels whose channels differ, so that the grey conversion matters.
inline common::RgbImage random_rgb(std::mt19937& rng, std::uint32_t w, std::uint32_t h) {
  // The first image is drawn completely before the second; the third channel is the exclusive or
  // of the two.
  const common::GreyImage a = random_grey(rng, w, h), b = random_grey(rng, w, h);
  common::RgbImage rgb(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      rgb.set(x, y,
              {a.get(x, y), b.get(x, y), static_cast<std::uint8_t>(a.get(x, y) ^ b.get(x, y))});
  return rgb;
}

// A small random cascade: rectangles up to the window's edge (rarely past it), weights up to
// the 16-bit limits, thresholds that are sometimes hit exactly, sometimes NaN.
inline HaarClassifier random_cascade(std::mt19937& rng, bool allow_past_window) {
  HaarClassifier c;
  c.width = static_cast<std::uint8_t>(2 + R(rng) % 10);
  c.height = static_cast<std::uint8_t>(2 + R(rng) % 10);
  const int stages = 1 + static_cast<int>(R(rng) % 4);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int s = 0; s < stages; ++s) {
    HaarClassifierStage stage;
    // No sum is less than NaN, so such a stage never rejects a window.
    stage.treshold = R(rng) % 10 == 0 ? kNaN : unit(rng) * 1.5;
    // Zero is possible: an empty stage sums to 0 and rejects only when its threshold is positive.
    const int weak = static_cast<int>(R(rng) % 6);
    for (int k = 0; k < weak; ++k) {
      HaarClassifierStageClassifier w;
      const int rects = 1 + static_cast<int>(R(rng) % 3);
      for (int r = 0; r < rects; ++r) {
        HaarClassifierFeatureRect fr;
        fr.tl_x = static_cast<std::uint8_t>(R(rng) % c.width);
        fr.tl_y = static_cast<std::uint8_t>(R(rng) % c.height);
        // Corner plus width never exceeds the window: in a window 10 wide, a corner at 7 leaves
        // widths 0 to 3. Empty rectangles are included.
        fr.width = static_cast<std::uint8_t>(R(rng) % (c.width - fr.tl_x + 1));
        fr.height = static_cast<std::uint8_t>(R(rng) % (c.height - fr.tl_y + 1));
        // The flag is tested first, so without it no number is drawn, and one seed gives different
        // cascades for the two settings.
        if (allow_past_window && R(rng) % 40 == 0)
          fr.width = static_cast<std::uint8_t>(fr.width + 2);
        const int kind = static_cast<int>(R(rng) % 8);
        fr.weight = static_cast<std::int16_t>(kind == 0   ? 32767
                                              : kind == 1 ? -32768
                                                          : static_cast<int>(R(rng) % 7) - 3);
        w.feature.rects.push_back(fr);
      }
      const int t = static_cast<int>(R(rng) % 10);
      // A NaN threshold always selects the second leaf, as does a feature value equal to the
      // threshold, which 0.0 makes likely.
      w.threshold = t == 0 ? kNaN : t == 1 ? 0.0 : unit(rng) * 2000.0;
      w.leaf_values = {unit(rng), unit(rng)};
      if (R(rng) % 25 == 0) w.leaf_values[0] = kNaN;
      // Leaves a single leaf, so a window that needs the second one trips the leaf check in the
      // reference scan.
      if (allow_past_window && R(rng) % 60 == 0) w.leaf_values.pop_back();
      stage.weak_classifiers.push_back(std::move(w));
    }
    c.stages.push_back(std::move(stage));
  }
  return c;
}

}  // namespace quorvane::testing
