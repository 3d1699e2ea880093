// Catmull-Rom resizing of grey images, exactly as the scan needs it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cpu_dispatch.h"
#include "common/image.h"

namespace quorvane::common {

// Scratch buffers of one resize, kept by the caller across calls.
struct ResizeScratch {
  std::vector<std::uint8_t> mid;    // vertical pass result, new_height × width
  std::vector<std::uint8_t> mid_t;  // its transpose, width × new_height
  std::vector<std::uint8_t> out_t;  // horizontal pass on the transpose, new_width × new_height
  std::size_t bytes() const noexcept {
    return mid.capacity() + mid_t.capacity() + out_t.capacity();
  }
};

// Resizes the width × height grey samples at `src` (rows packed, as floats) to new_width ×
// new_height at `out` with the Catmull-Rom cubic filter: a vertical pass to an 8-bit intermediate,
// then a horizontal pass, all in 32-bit floats. The exact order of operations is part of the output
// (a sample that differs by one changes which weak classifiers fire): every sample is
// (Σ w·s) / (Σ w) with both sums accumulated in tap order from the left.
void resize_catmull_rom_into(const float* src, std::uint32_t width, std::uint32_t height,
                             std::uint32_t new_width, std::uint32_t new_height, std::uint8_t* out,
                             ResizeScratch& scratch);

// The same from 8-bit samples: the same values and sums, a quarter of the memory to read.
void resize_catmull_rom_into(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                             std::uint32_t new_width, std::uint32_t new_height, std::uint8_t* out,
                             ResizeScratch& scratch);

// One resize into a new image.
GreyImage resize_catmull_rom(const GreyImage& src, std::uint32_t new_width,
                             std::uint32_t new_height);

// The implementations of the filter pass, for the tests.
KernelChoice& resize_pass_choice() noexcept;

}  // namespace quorvane::common
