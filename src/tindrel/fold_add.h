// Adding a level's row of difference values into the frame's: each level column's value at
// the first frame column that maps to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cpu_dispatch.h"

namespace quorvane::tindrel {

// Where a level's first frame columns lie, by runs of 16 frame columns: which of each run's
// columns are one, and the level column of the first that is (or of the next run's first).
// Made for levels at least as large in the frame as in themselves (scale ≥ 1), whose first
// frame columns are all different.
struct FoldColumns {
  std::vector<std::uint16_t> mask;
  std::vector<std::uint32_t> first;
  bool usable = false;
  // From first_col[0 … cols − 1], strictly growing and below frame_w (else not usable).
  void build(const std::uint32_t* first_col, std::uint32_t cols, std::uint32_t frame_w);
  std::size_t bytes() const noexcept {
    return mask.capacity() * sizeof(std::uint16_t) + first.capacity() * sizeof(std::uint32_t);
  }
};

// dst[first_col[c]] += src[c − c0] for the level columns c0 … c1 − 1 (wrapping), touching no
// other cell of dst; `columns` made from the same first_col. Chosen like the window kernels
// from a list ending with the portable copy; every copy gives the same cells.
void fold_add(std::uint32_t* dst, const std::uint32_t* src, const std::uint32_t* first_col,
              const FoldColumns& columns, std::uint32_t c0, std::uint32_t c1);
common::KernelChoice& fold_add_choice() noexcept;

}  // namespace quorvane::tindrel
