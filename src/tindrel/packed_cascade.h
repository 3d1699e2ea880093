// The integer lane kernels' form of a cascade for one row stride: each stage's weak
// classifiers grouped by rectangle count, each carrying its corner offsets and integer weights,
// so that a kernel holds a feature's offsets in registers from its sums through its painting.
#pragma once

#include <cstdint>
#include <vector>

#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

// A weak classifier of N rectangles: corners 4r … 4r + 3 are rectangle r's, in RectCorners'
// order; `k` is its place in its stage.
template <std::uint32_t N>
struct PackedWeak {
  std::int32_t at[4 * N];
  std::int32_t weight[N];
  std::int32_t fire_above;
  std::uint32_t k;
};

// A stage's entries: two[two_begin, two_end), three[…), and weak classifiers of other
// rectangle counts, other[…) (indices into FlatCascade::weak).
struct PackedStage {
  std::uint32_t two_begin, two_end;
  std::uint32_t three_begin, three_end;
  std::uint32_t other_begin, other_end;
};

// The groups may be evaluated in any order: paintings add into the difference array with
// wrapping sums, which commute, and the stage sum is formed afterwards from the fire masks in
// the cascade's order, so the doubles add up as they would one weak classifier at a time.
struct PackedCascade {
  std::vector<PackedStage> stages;
  std::vector<PackedWeak<2>> two;
  std::vector<PackedWeak<3>> three;
  std::vector<std::uint32_t> other;
  std::uint32_t max_stage_weak = 0;

  // For `corners`, the offsets of fc's rectangles for one row stride.
  void build(const FlatCascade& fc, const RectCorners* corners);
  std::size_t bytes() const noexcept;
};

}  // namespace quorvane::tindrel
