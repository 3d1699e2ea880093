// The cascade evaluated the way OpenCV's detector evaluates these files: OpenCV's grey
// conversion, a bilinear pyramid, variance-normalised features, tilted features and tree weak
// classifiers.
#pragma once

#include <cstdint>
#include <limits>

#include "common/frame_view.h"
#include "common/task_runner.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

struct DetectorOptions {
  double scale_factor = 1.2;
  std::uint32_t min_size = 0;  // smallest window side in frame pixels
  // Stages whose firing weak classifiers paint, inclusive; every stage runs for acceptance.
  std::uint32_t stage_first = 0;
  std::uint32_t stage_last = std::numeric_limits<std::uint32_t>::max();
  bool want_depth = false;
};

// Scans `frame`: the drawing of firing weak classifiers at the frame's resolution, the window
// counts, the pyramid levels, the accepted windows in frame pixels and, when asked, the depth.
ScanResult detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                         const DetectorOptions& options, common::TaskRunner& runner);

}  // namespace quorvane::tindrel
