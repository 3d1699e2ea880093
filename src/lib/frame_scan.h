#pragma once

#include <cstddef>
#include <cstdint>

#include "heatmap/heatmap.h"
#include "tindrel/cascade.h"

namespace quorvane::lib {

// The caller's frame buffers as the exports receive them.
struct FrameBuffers {
  std::size_t width;
  std::size_t height;
  const std::uint8_t* input;
  std::uint8_t* output;
  std::size_t length;
};

// Scans one frame for an export: copies the input, checks its size, optionally dumps it to
// /tmp/last_frame<N>.png, scans it and copies the coloured result into the output buffer.
void scan_frame(const tindrel::HaarClassifier& classifier, const FrameBuffers& buffers,
                std::size_t min_face_factor, bool debug, heatmap::ColorMaps palette);

}  // namespace quorvane::lib
