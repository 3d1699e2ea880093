// The window-evaluation kernels: every window position of one window size, evaluated against
// its integral image, painting the rectangles of firing weak classifiers into a difference
// array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/cpu_dispatch.h"
#include "tindrel/depth_cover.h"
#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

struct PackedCascade;

// Number of window positions evaluated together, and of lanes in a difference-array block of
// 32-bit cells; the wide kernels evaluate kWideLanes and paint blocks of as many 16-bit cells,
// as large as the others (FlatCascade::cells_fit_int16 says when 16 bits hold every cell).
inline constexpr std::uint32_t kLanes = 8;
inline constexpr std::uint32_t kWideLanes = 16;
// For window_kernel_name() and window_kernel_packs(): blocks of whichever width the kernel takes.
inline constexpr std::uint32_t kAnyLanes = 0;

// One window size's buffers as the evaluation kernels see them. Rows of the integral image have
// `stride` elements, at least width + the blocks' lanes (and + 8), so that a batch of
// neighbouring windows never reads past a row's storage.
//
// The difference array is kept in blocks of eight (or sixteen) lanes, `stride` blocks a row:
// the window at column x paints into lane x mod lanes of block (row, column − lane + offset). A
// batch of as many windows thus updates whole blocks, and two updates either hit the same block
// or disjoint ones; partly overlapping vector updates would stall the store buffer on every
// paint.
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
      diff;  // its rows from diff_row0 on, `stride` blocks of `lanes` each, aligned to a block
  std::size_t stride;
  std::uint32_t width;  // columns the integral image holds (from col0): the resized frame's
  std::uint32_t height;  // rows it holds (from ii_row0)
  std::uint32_t x_range;  // window positions per row
  std::uint32_t y_begin;  // window rows evaluated: y_begin … y_end − 1
  std::uint32_t y_end;
  // kLanes or kWideLanes (whichever window_kernel_lanes() gives); or 1 (a plain difference
  // array) for frames so large that eight lanes per cell would take too much memory, which only
  // the scalar kernels handle.
  std::uint32_t lanes;
  std::uint32_t diff_row0 = 0;
  // The rectangles' corners for this stride, for the one-window kernels; null: the cascade's
  // own (set_stride()).
  const RectCorners* corners = nullptr;
  // When set: per window position (row y, column x at y · x_range + x) the number of stages
  // it ran: rejected at stage i gives i + 1, accepted the stage count.
  StageCountsOut depth = {};
  // Window columns evaluated: x_begin (a multiple of kLanes and of `lanes`) … min(x_end,
  // x_range) − 1.
  std::uint32_t x_begin = 0;
  std::uint32_t x_end = 0xFFFFFFFFu;
  // The cascade packed for the lane kernels for this stride; null: they pack it themselves.
  const PackedCascade* packed = nullptr;
  // The level row of the integral image's first row, and the level column of its and the
  // blocks' first column (a multiple of kLanes and of `lanes`).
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

// The lanes of the blocks a scan should give the kernel for this cascade, where either width
// would do: kWideLanes when the kernel picked paints wide blocks, else kLanes.
std::uint32_t window_kernel_lanes(const FlatCascade& fc) noexcept;

// The window kernels, fastest first: forcing one makes every scan whose cascade it can run
// (no checked weak classifier for the vector ones, values within 32 bits for the integer one,
// eight lanes) use it.
common::KernelChoice& window_kernel_choice() noexcept;

// The 32-bit words a block of `lanes` lanes takes: a wide block's sixteen 16-bit cells take
// as many as eight 32-bit ones.
constexpr std::uint32_t block_words(std::uint32_t lanes) noexcept {
  return lanes == kWideLanes ? kLanes : lanes;
}

// The difference value at block row `row`, column c of the lane blocks: Σ_l block(row, c − l)[l]
// (16-bit cells widened with their signs).
inline std::uint32_t lane_sum(const std::uint32_t* row, std::uint32_t lanes, std::uint32_t c) {
  if (lanes == 1) return row[c];
  std::uint32_t v = 0;
  if (lanes == kWideLanes) {
    for (std::uint32_t l = 0; l < lanes && l <= c; ++l) {
      std::int16_t cell;
      std::memcpy(&cell, reinterpret_cast<const unsigned char*>(row + std::size_t{c - l} * kLanes) +
                             l * sizeof cell,
                  sizeof cell);
      v += static_cast<std::uint32_t>(std::int32_t{cell});
    }
    return v;
  }
  for (std::uint32_t l = 0; l < lanes && l <= c; ++l) v += row[std::size_t{c - l} * lanes + l];
  return v;
}

// The difference values of a row of lane blocks at columns c0 … c0 + n − 1, c0 ≥ kLanes − 1:
// out[i] = Σ_l block(c0 + i − l)[l]. Chosen like the window kernels from a list ending with
// the portable copy (lane_values_choice()); every copy gives the same values. The wide form
// is the same for blocks of kWideLanes, c0 ≥ kWideLanes − 1.
void lane_values(const std::uint32_t* row, std::size_t c0, std::size_t n, std::uint32_t* out);
common::KernelChoice& lane_values_choice() noexcept;
void wide_lane_values(const std::uint32_t* row, std::size_t c0, std::size_t n,
                      std::uint32_t* out);
common::KernelChoice& wide_lane_values_choice() noexcept;

}  // namespace quorvane::tindrel
