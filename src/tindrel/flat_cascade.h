#pragma once

#include <cstdint>
#include <vector>

#include "tindrel/cascade.h"

namespace quorvane::tindrel {

// One rectangle of a flattened feature: the integral-image offsets of its four corners from
// the window's top-left element, and the difference-array offsets of its painted area.
struct FlatRect {
  // Sum = ii[sum_at[0]] + ii[sum_at[1]] - ii[sum_at[2]] - ii[sum_at[3]].
  std::int32_t sum_at[4];
  // Painting adds `weight` at paint_at[0] and paint_at[3], subtracts it at [1] and [2].
  std::int32_t paint_at[4];
  double weight;
  std::int32_t weight_i;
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
  bool checked;
  const HaarClassifierStageClassifier* source;
};

struct FlatStage {
  std::uint32_t first_weak;
  std::uint32_t weak_count;
  double treshold;
};

// The cascade laid out for one window size: contiguous stages, stumps and rectangles, with
// offsets for an integral image of row stride `ii_stride` and a difference array of row
// stride `diff_stride`.
struct FlatCascade {
  std::vector<FlatStage> stages;
  std::vector<FlatWeak> weak;
  std::vector<FlatRect> rects;
  std::size_t ii_stride = 0;
  std::size_t diff_stride = 0;

  FlatCascade(const HaarClassifier& c, std::size_t ii_stride, std::size_t diff_stride);
};

}  // namespace quorvane::tindrel
