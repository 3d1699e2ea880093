// The integer lane kernels' form of a cascade for one row stride: each stage's weak classifiers
// grouped by rectangle count, each carrying its corner offsets and integer weights, so that a
// kernel holds a feature's offsets in registers from its sums through its painting (the
// difference array's rows are as long as the integral image's, so one offset serves both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

// The most rectangles a packed weak classifier has; cascades with other counts are not packed.
inline constexpr std::uint32_t kMaxPackedRects = 4;

// A weak classifier of N rectangles: corners 4r … 4r + 3 are rectangle r's, in RectCorners'
// order; `k` is its place in its stage.
template <std::uint32_t N>
struct PackedWeak {
  std::int32_t at[4 * N];
  std::int32_t weight[N];
  std::int32_t fire_above;
  std::uint32_t k;
};

// A stage's weak classifiers of n rectangles: group n − 1, entries begin[n − 1] … end[n − 1].
struct PackedStage {
  std::uint32_t begin[kMaxPackedRects];
  std::uint32_t end[kMaxPackedRects];
};

// The groups may be evaluated in any order: paintings add into the difference array with
// wrapping sums, which commute, and the stage sum is formed afterwards from the fire masks in
// the cascade's order, so the doubles add up as they would one weak classifier at a time.
struct PackedCascade {
  std::vector<PackedStage> stages;
  std::vector<PackedWeak<1>> one;
  std::vector<PackedWeak<2>> two;
  std::vector<PackedWeak<3>> three;
  std::vector<PackedWeak<4>> four;
  std::uint32_t max_stage_weak = 0;
  std::size_t stride = 0;  // of the integral image's rows

  // Whether every weak classifier of fc has 1 … kMaxPackedRects rectangles.
  static bool packs(const FlatCascade& fc) noexcept;
  // `stride` must be at most fc.max_stride().
  void build(const FlatCascade& fc, std::size_t stride);
  std::size_t bytes() const noexcept;
};

}  // namespace quorvane::tindrel
