#pragma once

#include <cstddef>
#include <cstdint>

#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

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
struct ScaleView {
  const std::uint32_t* ii;
  std::uint32_t* diff;  // rows · stride · lanes elements, 32-byte aligned
  std::size_t stride;
  std::uint32_t width;    // of the resized frame
  std::uint32_t height;
  std::uint32_t x_range;  // window positions per row
  std::uint32_t y_range;  // window positions per column
  // kLanes; or 1 (a plain difference array) for frames so large that eight lanes per cell would
  // take too much memory, which only the scalar kernel handles.
  std::uint32_t lanes;
};

struct KernelCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};

// Evaluates every window position of one window size, painting each firing weak classifier's
// rectangles into the difference array as four corner updates. A weak classifier marked
// `checked` is evaluated with every read and leaf tested, stopping the scan with an internal
// error where a plain evaluation would stop. `simd` selects the vector kernel when the CPU
// has it; both kernels give the same bits.
void scan_positions(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts, bool simd);

// Resolves the lane blocks into the scale drawing (`height` rows of `width` cells, row stride
// `out_stride`): 2-D running sums per lane, then each cell sums its eight diagonal lanes.
void resolve_blocks(std::uint32_t* blocks, std::size_t stride, std::uint32_t lanes,
                    std::uint32_t width, std::uint32_t height, std::uint32_t* out,
                    std::size_t out_stride);

// Whether the vector kernel can run on this CPU.
bool simd_available() noexcept;

}  // namespace quorvane::tindrel
