#pragma once

#include <cstddef>
#include <cstdint>

#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

// One window size's buffers as the evaluation kernels see them. Rows of the integral image and
// of the difference array have `stride` elements, at least width + 8, so that a batch of eight
// neighbouring windows never reads or writes past a row's storage.
struct ScaleView {
  const std::uint32_t* ii;
  std::uint32_t* diff;
  std::size_t stride;
  std::uint32_t width;    // of the resized frame
  std::uint32_t height;
  std::uint32_t x_range;  // window positions per row
  std::uint32_t y_range;  // window positions per column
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

// Whether the vector kernel can run on this CPU.
bool simd_available() noexcept;

}  // namespace quorvane::tindrel
