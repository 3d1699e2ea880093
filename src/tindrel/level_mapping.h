// How a level (a window size's resized frame) maps onto the frame: frame pixel (X, Y) takes
// level pixel (⌊X / scale⌋, ⌊Y / scale⌋), the nearest-neighbour enlargement both scans use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/buffer.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {

// No frame index maps to this level index.
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The level row (column) of frame row (column) `frame_index`, held in the 32-bit range.
inline std::uint32_t level_index(std::uint32_t frame_index, double scale) noexcept {
  return saturate_u32(static_cast<double>(frame_index) / scale);
}

// first[s] = the first of frame_n frame indices whose level index is at least s, for s below
// `n`, kNone where there is none; returns how many have one. The mapping grows with the frame
// index, so frame indices first[s] … first[s + 1] − 1 take level index s.
inline std::uint32_t first_frame_indices(std::uint32_t frame_n, std::uint32_t n, double scale,
                                         std::vector<std::uint32_t>& first) {
  common::resize_checked(first, n, __FILE__, __LINE__);
  std::uint32_t next = 0;  // level index still waiting for its first frame index
  for (std::uint32_t f = 0; f < frame_n && next < n; ++f) {
    const std::uint32_t m = level_index(f, scale);
    while (next <= m && next < n) first[next++] = f;
  }
  std::fill(first.begin() + next, first.end(), kNone);
  return next;
}

}  // namespace quorvane::tindrel
