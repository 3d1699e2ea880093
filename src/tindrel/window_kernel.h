// The window-evaluation kernels: every window position of one window size, evaluated against
// its integral image, painting the rectangles of firing weak classifiers into a difference
// array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cpu_dispatch.h"
#include "tindrel/depth_cover.h"
#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

struct PackedCascade;

// Number of window positions evaluated together, and of lanes in a difference-array block.
inline constexpr std::uint32_t kLanes = 8;

// One window size's buffers as the evaluation kernels see them. Rows of the integral image have
// `stride` elements, at least width + 8, so that a batch of eight neighbouring windows never
// reads past a row's storage.
//
// The difference array is kept in blocks of eight lanes, `stride` blocks a row: the window at
// column x paints into lane x mod 8 of block (row, column − lane + offset). A batch of eight
// windows thus updates whole blocks, and two updates either hit the same block or disjoint
// ones; partly overlapping vector updates would stall the store buffer on every paint.
// The drawing's difference value at (row, c) is the sum over lanes l of block (row, c − l).
// The array may hold only the rows from `diff_row0` on (a band of the window rows).
//
// Both may also be a tile's own: the integral image of a part of the level, rows from
// `ii_row0` and columns from `col0` on, summed from that corner (every rectangle sum is the
// same, wrapping, as the whole level's), and blocks from the same column. Positions stay the
// level's; only the addresses move.
struct ScaleView {
  const std::uint32_t* ii;
  std::uint32_t*
      diff;  // its rows from diff_row0 on, `stride` blocks of `lanes` each, 32-byte aligned
  std::size_t stride;
  std::uint32_t width;  // columns the integral image holds (from col0): the resized frame's
  std::uint32_t height;  // rows it holds (from ii_row0)
  std::uint32_t x_range;  // window positions per row
  std::uint32_t y_begin;  // window rows evaluated: y_begin … y_end − 1
  std::uint32_t y_end;
  // kLanes; or 1 (a plain difference array) for frames so large that eight lanes per cell would
  // take too much memory, which only the scalar kernels handle.
  std::uint32_t lanes;
  std::uint32_t diff_row0 = 0;
  // The rectangles' corners for this stride, for the one-window kernels; null: the cascade's
  // own (set_stride()).
  const RectCorners* corners = nullptr;
  // When set: per window position (row y, column x at y · x_range + x) the number of stages
  // it ran: rejected at stage i gives i + 1, accepted the stage count.
  StageCountsOut depth = {};
  // Window columns evaluated: x_begin (a multiple of kLanes) … min(x_end, x_range) − 1.
  std::uint32_t x_begin = 0;
  std::uint32_t x_end = 0xFFFFFFFFu;
  // The cascade packed for the lane kernels for this stride; null: they pack it themselves.
  const PackedCascade* packed = nullptr;
  // The level row of the integral image's first row, and the level column of its and the
  // blocks' first column (a multiple of kLanes).
  std::uint32_t ii_row0 = 0;
  std::uint32_t col0 = 0;
};

// A window position of the resized frame.
struct WindowAt {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct KernelCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  // The accepted windows, in the order the kernel met them.
  std::vector<WindowAt> accepted_at;
};

// Evaluates every window position of one window size, painting each firing weak classifier's
// rectangles into the difference array as four corner updates (only for stages whose
// `paints` is set). A weak classifier marked `checked` is evaluated with every read and leaf
// tested, stopping the scan with an internal error where a plain evaluation would stop. All
// kernels give the same bits.
void scan_positions(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);

// The name of the kernel scan_positions uses for this cascade and lane count.
const char* window_kernel_name(const FlatCascade& fc, std::uint32_t lanes) noexcept;

// Whether that kernel reads the packed cascade (ScaleView::packed) rather than the corners.
bool window_kernel_packs(const FlatCascade& fc, std::uint32_t lanes) noexcept;

// The window kernels, fastest first: forcing one makes every scan whose cascade it can run
// (no checked weak classifier for the vector ones, values within 32 bits for the integer one,
// eight lanes) use it.
common::KernelChoice& window_kernel_choice() noexcept;

// The difference value at block row `row`, column c of the lane blocks: Σ_l block(row, c − l)[l].
inline std::uint32_t lane_sum(const std::uint32_t* row, std::uint32_t lanes, std::uint32_t c) {
  if (lanes == 1) return row[c];
  std::uint32_t v = 0;
  for (std::uint32_t l = 0; l < kLanes && l <= c; ++l) v += row[std::size_t{c - l} * kLanes + l];
  return v;
}

// The difference values of a row of lane blocks at columns c0 … c0 + n − 1, c0 ≥ kLanes − 1:
// out[i] = Σ_l block(c0 + i − l)[l]. Chosen like the window kernels from a list ending with
// the portable copy (lane_values_choice()); every copy gives the same values.
void lane_values(const std::uint32_t* row, std::size_t c0, std::size_t n, std::uint32_t* out);
common::KernelChoice& lane_values_choice() noexcept;

}  // namespace quorvane::tindrel
