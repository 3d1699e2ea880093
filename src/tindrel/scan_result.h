// What one scan produces besides its picture: the drawing, counts, window sizes, detections
// and stage depth, shared by the heatmap scan and the detector scan.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"

namespace quorvane::tindrel {

// Signed 32-bit drawing cells. Additions wrap in unsigned arithmetic, never overflow.
using Drawing = common::Array2D<std::int32_t>;

// Window counts of one scan.
struct WindowCounts {
  std::int32_t accepted = 0;
  std::int32_t rejected = 0;
};

// One window size (one pyramid level in detector mode).
struct LevelInfo {
  std::uint64_t window_size = 0;  // window side in frame pixels
  double scale = 0.0;             // frame pixels per resized pixel
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  std::uint64_t positions = 0;    // window positions evaluated
};

// A window in frame pixels.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

struct ScanResult {
  Drawing drawing;  // frame size
  WindowCounts counts;
  std::vector<LevelInfo> levels;
  std::vector<Box> detections;  // accepted windows, in scan order
  // Per pixel the stages run by the deepest window covering it; empty unless requested.
  common::Array2D<std::int32_t> depth;
};

}  // namespace quorvane::tindrel
