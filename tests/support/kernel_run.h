// One window size scanned by the window kernel in use (or the one a test forced), over a
// grey image at scale 1, and its lane blocks summed into a drawing the obvious way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/image.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/scan.h"
#include "tindrel/scan_result.h"
#include "tindrel/window_kernel.h"

namespace quorvane::testing {

struct KernelRun {
  tindrel::Drawing drawing;
  tindrel::KernelCounts counts;
  std::string kernel;  // the kernel that ran
};

// Evaluates window positions x < x_range, y < y_range of `c` over `image`.
inline KernelRun run_kernel(const tindrel::HaarClassifier& c, const common::GreyImage& image,
                            std::uint32_t x_range, std::uint32_t y_range) {
  const tindrel::FlatCascade fc0(c);
  // Blocks of the width the kernel takes (sixteen lanes for the wide kernels).
  const std::uint32_t lanes = tindrel::window_kernel_lanes(fc0);
  const std::uint32_t words = tindrel::block_words(lanes);
  const std::uint32_t w = image.width(), h = image.height();
  const std::size_t stride = std::size_t{w} + lanes;
  std::vector<std::uint32_t> ii(h * stride);
  tindrel::integral_rows(image.samples().data(), w, h, ii.data(), stride);
  common::AlignedWords storage;
  std::uint32_t* blocks = storage.prepare(std::uint64_t{h} * stride * words);
  std::fill(blocks, blocks + std::size_t{h} * stride * words, 0u);
  tindrel::FlatCascade fc(c);
  fc.set_stride(stride);
  KernelRun r{tindrel::Drawing(h, w), {}, tindrel::window_kernel_name(fc, lanes)};
  tindrel::scan_positions(fc, {ii.data(), blocks, stride, w, h, x_range, 0, y_range, lanes},
                          r.counts);
  // Each cell's difference value from its lanes, then running sums in two dimensions.
  std::vector<std::uint32_t> sum(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t v = tindrel::lane_sum(blocks + std::size_t{y} * stride * words, lanes, x);
      if (x > 0) v += sum[std::size_t{y} * w + x - 1];
      if (y > 0) v += sum[std::size_t{y - 1} * w + x];
      if (x > 0 && y > 0) v -= sum[std::size_t{y - 1} * w + x - 1];
      sum[std::size_t{y} * w + x] = v;
    }
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      r.drawing.at(y, x) = static_cast<std::int32_t>(sum[std::size_t{y} * w + x]);
  return r;
}

}  // namespace quorvane::testing
