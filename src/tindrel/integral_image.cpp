#include <cstdint>

#include "tindrel/cascade.h"

namespace quorvane::tindrel {

common::Array2D<std::uint32_t> HaarClassifier::integral_image(const common::GreyImage& image) {
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  common::Array2D<std::uint32_t> out(h, w);
  // Running sums down each column; unsigned so that large enlarged frames wrap modulo 2^32,
  // which keeps every rectangle sum of the scan exact.
  common::Array2D<std::uint32_t> column(h, w);
  const auto samples = image.samples();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = samples.data() + static_cast<std::size_t>(y) * w;
    std::uint32_t* col = column.data() + static_cast<std::size_t>(y) * w;
    const std::uint32_t* col_above = y == 0 ? nullptr : col - w;
    std::uint32_t* dst = out.data() + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t p = src[x];
      col[x] = y == 0 ? p : p + col_above[x];
      dst[x] = x == 0 ? col[x] : col[x] + dst[x - 1];
    }
  }
  return out;
}

}  // namespace quorvane::tindrel
