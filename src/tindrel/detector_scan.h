// The cascade evaluated the way OpenCV's detector evaluates these files: OpenCV's grey
// conversion, a bilinear pyramid, variance-normalised features, tilted features and tree weak
// classifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "common/cpu_dispatch.h"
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

// What a detector scan keeps for the next frame: the flat cascade and the buffers of its
// levels, bands and tasks. After the first frame of a size (and stage range) the scan
// allocates nothing. Meant for one cascade; another one is flattened afresh.
class DetectorBuffers {
 public:
  DetectorBuffers();
  ~DetectorBuffers();
  DetectorBuffers(DetectorBuffers&&) noexcept;
  DetectorBuffers& operator=(DetectorBuffers&&) noexcept;
  std::size_t bytes() const noexcept;
  // Weak classifiers in the stages the last frame's windows ran (each counted once per window
  // even when a tree evaluates several nodes): what the benchmarks divide the time by.
  std::uint64_t weak_evaluations() const noexcept;
  // The largest and smallest value of the last frame's drawing (0 and 0 for a frame without
  // pixels).
  std::int32_t max() const noexcept;
  std::int32_t min() const noexcept;

  struct Impl;

 private:
  friend void detector_scan(const HaarClassifier&, const common::FrameView&, const DetectorOptions&,
                            common::TaskRunner&, DetectorBuffers&, ScanResult&,
                            std::span<std::uint8_t>);
  std::unique_ptr<Impl> impl_;
};

// Scans `frame` into `out`: the drawing of firing weak classifiers at the frame's resolution,
// the window counts, the pyramid levels, the accepted windows in frame pixels and, when asked,
// the depth. `out`'s storage and `buffers` are reused. The frame's grey samples go into
// `grey_room` when it holds them (a buffer of the caller's that nothing reads during the
// scan), else into `buffers`.
void detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                   const DetectorOptions& options, common::TaskRunner& runner,
                   DetectorBuffers& buffers, ScanResult& out,
                   std::span<std::uint8_t> grey_room = {});

// The same with buffers of its own.
ScanResult detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                         const DetectorOptions& options, common::TaskRunner& runner);

// The window evaluations of the detector scan, fastest first; the last, node by node from the
// flat cascade, is the plain form the others are checked against.
common::KernelChoice& detector_kernel_choice() noexcept;

}  // namespace quorvane::tindrel
