// The summed-area table of a grey image, inclusive, without a zero border.
#include <algorithm>
#include <cstdint>

#include "tindrel/cascade.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {

void integral_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                   std::uint32_t* out, std::size_t stride) {
  integral_rows(src, w, w, h, out, stride);
}

void integral_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w,
                   std::uint32_t h, std::uint32_t* out, std::size_t stride) {
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t* row = out + std::size_t{y} * stride;
    const std::uint32_t* above = y == 0 ? nullptr : row - stride;
    const std::uint8_t* s = src + std::size_t{y} * src_stride;
    // Running sum along the row plus the finished row above: one pass, each element computed
    // from final values.
    std::uint32_t run = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      run += s[x];
      row[x] = above == nullptr ? run : run + above[x];
    }
    std::fill(row + w, row + stride, 0u);
  }
}

common::Array2D<std::uint32_t> HaarClassifier::integral_image(const common::GreyImage& image) {
  common::Array2D<std::uint32_t> out(image.height(), image.width());
  integral_rows(image.samples().data(), image.width(), image.height(), out.data(), image.width());
  return out;
}

}  // namespace quorvane::tindrel
