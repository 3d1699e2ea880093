// Catmull-Rom resizing of grey images, exactly as the scan needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/cpu_dispatch.h"
#include "common/image.h"

namespace quorvane::common {

// Scratch of a resize, kept by the caller across calls: the vertical pass's rows, their
// transpose and the horizontal pass's, one after the other as bytes.
using ResizeScratch = AlignedWords;

// The taps of one output sample: samples [first, first + count) of the input line, their
// weights at `weights[offset…]`.
struct ResizeTaps {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t offset = 0;
  float weight_sum = 0.0f;
};

struct ResizeFilter {
  std::vector<ResizeTaps> taps;
  std::vector<float> weights;
};

// The filters of a resize between two sizes. The weights depend only on the sizes, so a
// caller that resizes to the same size frame after frame makes them once.
struct ResizePlan {
  // Makes the filters unless they are those of these sizes already.
  void prepare(std::uint32_t width, std::uint32_t height, std::uint32_t new_width,
               std::uint32_t new_height);
  std::size_t bytes() const noexcept;

  ResizeFilter vertical, horizontal;
  std::uint32_t width = 0, height = 0, new_width = 0, new_height = 0;
  bool made = false;
};

// Rows row0 … row1 − 1 of the resize `plan` describes, written at their place in `out` (the
// whole new_width × new_height output): the same samples the whole resize gives them, so
// that parts of one resize can run on different threads.
void resize_catmull_rom_rows(const ResizePlan& plan, const float* src, std::uint32_t row0,
                             std::uint32_t row1, std::uint8_t* out, ResizeScratch& scratch);
void resize_catmull_rom_rows(const ResizePlan& plan, const std::uint8_t* src, std::uint32_t row0,
                             std::uint32_t row1, std::uint8_t* out, ResizeScratch& scratch);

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

// Whether the filter pass in use reads 8-bit sources about as fast as float ones, so that a
// float copy of a source resized to many sizes does not pay (its AVX-512 copy, whose
// conversions are cheap next to the taps: 4-6 % faster over a 640 × 480 frame's sizes on one
// thread than reading the float copy, which does not stay in the core's cache).
bool resize_reads_u8_well() noexcept;

// The implementations of the filter pass, for the tests.
KernelChoice& resize_pass_choice() noexcept;

}  // namespace quorvane::common
