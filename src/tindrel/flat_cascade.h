// The cascade flattened for the window kernels: contiguous stages, weak classifiers and
// rectangles, with corner offsets for one row stride.
#pragma once

#include <cstdint>
#include <vector>

#include "tindrel/cascade.h"

namespace quorvane::tindrel {

// The offsets of a rectangle's four corners from the window's top-left element, for one row
// stride: top left, bottom right, top right, bottom left. Its sum is
// ii[at[0]] + ii[at[1]] − ii[at[2]] − ii[at[3]]; painting it adds its weight at the same
// difference-array offsets with the same signs.
struct RectCorners {
  std::int32_t at[4];
};

// One rectangle of a flattened feature.
struct FlatRect {
  double weight;
  std::int32_t weight_i;
  std::int32_t pad_;
  // Corners in window coordinates, from which the offsets are made for each row stride.
  std::uint16_t x1, y1, x2, y2;
};

// A weak classifier ready for evaluation. `checked` marks the ones the fast kernels must not
// run unattended: a rectangle reaching past the window, or fewer than two leaf values. Those
// are evaluated with every read and every leaf tested, so the scan stops where it must.
struct FlatWeak {
  std::uint32_t first_rect;
  std::uint32_t rect_count;
  double threshold;
  double leaf0;
  double leaf1;
  // For the integer kernel: the feature value V reaches the threshold exactly when V > this.
  std::int32_t fire_above;
  bool checked;
  const HaarClassifierStageClassifier* source;
};

struct FlatStage {
  std::uint32_t first_weak;
  std::uint32_t weak_count;
  double treshold;
  bool paints = true;  // whether its firing weak classifiers paint
};

// The cascade laid out for evaluation: contiguous stages, stumps and rectangles. Built once per
// scan; set_stride() makes the offsets for each window size's row stride.
struct FlatCascade {
  std::vector<FlatStage> stages;
  std::vector<FlatWeak> weak;
  std::vector<FlatRect> rects;
  bool any_checked = false;
  // Every feature value is an integer Σ weight·sum, exact in double. When no feature can reach
  // 2^31 in magnitude, 32-bit integer arithmetic gives the same values and comparisons.
  bool fits_int32 = false;
  // Whether a wide block's 16-bit cells hold every value a scan paints into them. A cell takes
  // each rectangle corner's weight at most once (the cell and the corner fix the window), and
  // a rectangle's two corners of one sign land in the same cell only when its width is a
  // multiple of the sixteen lanes: so every cell lies within ±Σ|weight|·(1 or 2).
  bool cells_fit_int16 = false;
  // The fewest and most rectangles of any weak classifier.
  std::uint32_t min_rects = 0, max_rects = 0;
  std::size_t stride = 0;
  std::vector<RectCorners> corners;  // for `stride`, one per rectangle

  FlatCascade() = default;
  explicit FlatCascade(const HaarClassifier& c);
  void set_stride(std::size_t stride);
  // The corners of every rectangle for row stride `s` (at most max_stride()).
  void corners_for(std::size_t s, std::vector<RectCorners>& out) const;
  // The widest row stride whose rectangle offsets fit 32 bits.
  std::size_t max_stride() const noexcept;
  // Only stages first … last paint; every stage still runs.
  void set_paint_stages(std::uint32_t first, std::uint32_t last) noexcept;
  // The lowest corner row of any rectangle, in window rows.
  std::uint32_t max_corner_row() const noexcept { return max_y2_; }
  std::uint32_t max_corner_col() const noexcept { return max_x2_; }

 private:
  std::uint32_t max_x2_ = 0;
  std::uint32_t max_y2_ = 0;
};

}  // namespace quorvane::tindrel
