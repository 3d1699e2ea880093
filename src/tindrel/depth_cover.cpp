// The depth cover: running maxima along rows, then along columns through a transpose.
#include "tindrel/depth_cover.h"

#include <algorithm>
#include <cstddef>

#include "common/buffer.h"

namespace quorvane::tindrel {

// Blocks of `len` cells: a run ending at x is a suffix of one block and a prefix of the next,
// so the larger of the block's suffix maximum at the run's start and the prefix maximum at x
// is its maximum.
void running_max_rows(std::int32_t* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len,
                      std::vector<std::int32_t>& prefix, std::vector<std::int32_t>& suffix) {
  if (cols == 0 || len == 0) return;
  common::resize_checked(prefix, cols, __FILE__, __LINE__);
  common::resize_checked(suffix, cols, __FILE__, __LINE__);
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::int32_t* r = v + std::size_t{y} * cols;
    for (std::uint32_t b = 0; b < cols; b += std::min(len, cols - b)) {
      const std::uint32_t e = b + std::min(len, cols - b);
      prefix[b] = r[b];
      for (std::uint32_t x = b + 1; x < e; ++x) prefix[x] = std::max(prefix[x - 1], r[x]);
      suffix[e - 1] = r[e - 1];
      for (std::uint32_t x = e - 1; x-- > b;) suffix[x] = std::max(suffix[x + 1], r[x]);
    }
    for (std::uint32_t x = 0; x < cols; ++x)
      r[x] = x + 1 >= len ? std::max(suffix[x + 1 - len], prefix[x]) : prefix[x];
  }
}

void cover_depth(const std::int32_t* depth, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 std::vector<std::int32_t>& scratch, std::vector<std::int32_t>& out) {
  const std::size_t n = std::size_t{width} * height;
  common::resize_checked(out, n, __FILE__, __LINE__);
  common::resize_checked(scratch, n, __FILE__, __LINE__);
  // The positions padded with zeros to the level's size: a window ending past the positions
  // then takes the positions that exist, as the cover asks.
  std::fill(out.begin(), out.end(), 0);
  for (std::uint32_t y = 0; y < std::min(y_range, height); ++y)
    std::copy_n(depth + std::size_t{y} * x_range, std::min(x_range, width),
                out.data() + std::size_t{y} * width);
  std::vector<std::int32_t> prefix, suffix;
  running_max_rows(out.data(), height, width, cw, prefix, suffix);
  // Columns as rows of the transpose.
  std::int32_t* t = scratch.data();
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      t[std::size_t{x} * height + y] = out[std::size_t{y} * width + x];
  running_max_rows(t, width, height, ch, prefix, suffix);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      out[std::size_t{y} * width + x] = t[std::size_t{x} * height + y];
}

}  // namespace quorvane::tindrel
