// One frame through the plain export: the input copied, the optional debug dump, the scan and
// the coloured picture copied out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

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

// Takes the next debug dump number from `counter`: one more than its last value, wrapping from
// INT32_MAX to INT32_MIN. The sum is formed in unsigned arithmetic, where it cannot overflow.
inline std::int32_t next_dump_number(std::atomic<std::int32_t>& counter) noexcept {
  const std::int32_t last = counter.fetch_add(1, std::memory_order_relaxed);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(last) + 1u);
}

// Saves a frame to /tmp/last_frame<N>.png with the process's next dump number N, announced by
// the "Saving debug! " line. `pixels` is the packed RGB frame, 3·width·height bytes. A failed
// write is ignored: a dump never fails a scan.
void dump_debug_frame(std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels);

// Scans one frame for an export: copies the input, checks its size, optionally dumps it to
// /tmp/last_frame<N>.png, scans it and copies the coloured result into the output buffer.
void scan_frame(const tindrel::HaarClassifier& classifier, const FrameBuffers& buffers,
                std::size_t min_face_factor, bool debug, heatmap::ColorMaps palette);

}  // namespace quorvane::lib
