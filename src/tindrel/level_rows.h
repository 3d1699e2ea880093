// Frame rows made from the levels' own arrays of values: a level's row spread over the frame
// columns that take its columns, and a finished row copied out with its extremes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cpu_dispatch.h"

namespace quorvane::tindrel {

// The level column each frame column takes: the last level column whose first frame column
// is at or before it. Usable by the vector copies when every run of 8 (16) frame columns
// takes fewer than 8 (16) level columns, as levels at least as large in the frame as in
// themselves do.
struct SpreadColumns {
  std::vector<std::uint32_t> col;
  bool usable = false;
  // From first_col[0 … cols − 1] (growing, first_col[0] = 0, as first_frame_indices makes it).
  void build(const std::uint32_t* first_col, std::uint32_t cols, std::uint32_t frame_w);
  std::size_t bytes() const noexcept { return col.capacity() * sizeof(std::uint32_t); }
};

// acc[x] += now[c] − before[c] (wrapping) for every frame column x < frame_w, c the level
// column x takes; no subtraction when `before` is null. `columns` built from the same
// first_col; chosen from a list ending with the portable copy, every copy the same cells.
void spread_row(std::uint32_t* acc, const std::uint32_t* now, const std::uint32_t* before,
                const std::uint32_t* first_col, const SpreadColumns& columns, std::uint32_t cols,
                std::uint32_t frame_w);
common::KernelChoice& spread_row_choice() noexcept;

// dst[0 … n − 1] = row[…]; with `extremes` hi and lo take the row's largest and smallest
// signed values too.
void copy_row(std::uint32_t* dst, const std::uint32_t* row, std::size_t n, bool extremes,
              std::int32_t& hi, std::int32_t& lo);
common::KernelChoice& copy_row_choice() noexcept;

// A row of difference values becomes its 2-D running sums, in place: each cell the sum of the
// row's cells up to it plus the summed row above (none when `above` is null). The sums wrap,
// so every copy gives the same cells.
void sum_row(std::uint32_t* row, const std::uint32_t* above, std::size_t n);
common::KernelChoice& sum_row_choice() noexcept;

// row[x] += carry[x] (none when `carry` is null), then hi and lo take the row's largest and
// smallest signed values too.
void add_extremes(std::uint32_t* row, const std::uint32_t* carry, std::size_t n, std::int32_t& hi,
                  std::int32_t& lo);
common::KernelChoice& add_extremes_choice() noexcept;

}  // namespace quorvane::tindrel
