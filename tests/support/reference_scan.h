// The straightforward scan, kept as the reference that the fast one must match bit for bit:
// every read and every painted cell bounds-tested, rectangles painted cell by cell.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"
#include "tindrel/cascade.h"
#include "tindrel/scan.h"

namespace quorvane::reference {

// Work done by one scan, for benchmarks.
struct ScanStats {
  std::uint64_t window_sizes = 0;
  std::uint64_t windows = 0;
  std::uint64_t evaluations = 0;  // weak classifiers evaluated
  std::uint64_t painted = 0;      // rectangles painted
};

// The first phase of a scan: the full-resolution drawing and the window counts.
struct ScanDrawing {
  tindrel::Drawing full;
  tindrel::WindowCounts counts;
};

common::GreyImage resize_catmull_rom(const common::GreyImage& src, std::uint32_t new_width,
                                     std::uint32_t new_height);

common::Array2D<std::uint32_t> integral_image(const common::GreyImage& image);

// The first phase of the scan (without its progress lines): the full drawing and the counts.
ScanDrawing scan_drawing(const tindrel::HaarClassifier& c, const common::GreyImage& grey,
                                  std::uint32_t min_face_factor, ScanStats* stats = nullptr);

// Per frame pixel the number of stages run by the deepest window covering the pixel's cell at
// any window size (rejected at stage i: i + 1; accepted: the stage count; 0 where no window
// covers it), with stages first … last painting (the drawing comes back too).
// The accepted windows come back as boxes in frame pixels (each corner and side times the
// size's scale, rounded), sizes in order, columns outer and rows inner.
struct DepthScan {
  ScanDrawing drawing;
  common::Array2D<std::int32_t> depth;
  std::vector<tindrel::Box> detections;
};
DepthScan scan_depth(const tindrel::HaarClassifier& c, const common::GreyImage& grey,
                     std::uint32_t min_face_factor, std::uint32_t stage_first = 0,
                     std::uint32_t stage_last = 0xFFFFFFFFu);

// The whole scan: grey conversion, drawing, normalisation; the grey result.
common::GreyImage scan_grey(const tindrel::HaarClassifier& c, const common::RgbImage& frame,
                            std::uint32_t min_face_factor);

}  // namespace quorvane::reference
