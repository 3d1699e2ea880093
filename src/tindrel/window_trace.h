// One window's evaluation written out: every stage's sum and threshold, every weak classifier's
// feature value and leaf, for the heatmap scan and the detector scan alike. It works from the
// grey frame and the levels a scan used and repeats that scan's arithmetic plainly, window by
// window, so the fast kernels carry no recording of their own and cost nothing when nobody
// asks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/image.h"
#include "common/task_runner.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

enum class TraceMode { Heatmap, Detector };

// What a scan leaves for explaining it: its grey frame (the heatmap scan's Rec. 709 grey or the
// detector's OpenCV grey) and its levels as the scan reported them.
struct TraceFrame {
  TraceMode mode = TraceMode::Heatmap;
  common::GreyImage grey;
  std::vector<LevelInfo> levels;
};

// The grey frame the given scan mode evaluates.
common::GreyImage heatmap_grey(const common::FrameView& frame);
common::GreyImage detector_grey(const common::FrameView& frame);

enum class Verdict : std::int32_t {
  Rejected = 0,     // a stage's sum fell below its threshold
  Accepted = 1,     // every stage passed
  LowContrast = 2,  // detector mode: too flat to evaluate, no stage ran
};

// The fate of one evaluated window.
struct WindowRecord {
  Box box;  // frame pixels, as the scan reports detections
  std::uint32_t level = 0;
  std::uint32_t x = 0, y = 0;  // position in the level's resized frame
  // Stages run: i + 1 when stage i rejected it, the stage count when it passed, 0 for low
  // contrast. The depth view's value.
  std::int32_t depth = 0;
  // The stage that rejected it, or the last stage when it passed (-1: no stage ran).
  std::int32_t stage = -1;
  double sum = 0.0;        // that stage's sum
  double threshold = 0.0;  // the threshold it was compared with
  Verdict verdict = Verdict::Rejected;
};

// One node of a weak classifier's tree as the window took it (a stump has one).
struct TraceNode {
  std::uint32_t stage = 0, weak = 0, node = 0;
  std::int64_t feature = -1;  // index into the file's feature pool; -1 when the file gave none
  double value = 0.0;         // the feature value as compared (detector: normalised)
  double threshold = 0.0;     // as compared
  bool fired = false;         // value at or above the threshold: the node went right and paints
  bool tilted = false;
  bool leaf_taken = false;    // this node ended the weak classifier's walk
  double leaf = 0.0;          // the leaf value then added to the stage sum
  std::uint32_t first_rect = 0, rect_count = 0;
};

// A rectangle of a traced node's feature in window pixels (tilted ones: the top corner and the
// two side lengths, as the file gives them).
struct TraceRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t weight = 0;
};

struct TraceStage {
  double sum = 0.0;
  double threshold = 0.0;  // as compared
  bool passed = false;
  std::uint32_t first_node = 0, node_count = 0;
};

struct WindowTrace {
  std::uint32_t level = 0;
  std::uint64_t window_size = 0;
  double scale = 0.0;
  std::uint32_t x = 0, y = 0;
  Box box;             // the window evaluated, frame pixels
  bool exact = false;  // the asked box is this window's own
  double norm = 1.0;   // detector mode: the variance normalisation factor
  WindowRecord record;
  std::vector<TraceStage> stages;
  std::vector<TraceNode> nodes;
  std::vector<TraceRect> rects;
};

// Every evaluated window of the levels, in scan order, and the positions of each level that
// the stepping rule passed over.
struct WindowRecords {
  std::vector<WindowRecord> windows;
  std::vector<std::uint64_t> skipped;  // per level
};

// A window that overlaps a box, with its overlap.
struct Overlap {
  WindowRecord window;
  double iou = 0.0;
};

// A detection with the confidence OpenCV's detectMultiScale3 gives it: the stages passed and
// the last stage's sum.
struct Confidence {
  Box box;
  std::int32_t level = 0;
  double weight = 0.0;
};

class WindowTracer {
 public:
  // Checks the cascade as the scan of `frame.mode` would; `frame` must outlive the tracer.
  WindowTracer(const HaarClassifier& c, const TraceFrame& frame);
  ~WindowTracer();
  WindowTracer(const WindowTracer&) = delete;
  WindowTracer& operator=(const WindowTracer&) = delete;

  // Every window of every level, evaluated on `runner`.
  WindowRecords records(common::TaskRunner& runner) const;
  // The window that the scan evaluated nearest to `box` (the box's own when it is one),
  // traced. Fails for a box outside the frame or smaller than the cascade window, and in
  // heatmap mode for a box whose side no level scanned.
  WindowTrace trace(const Box& box) const;
  // The window at position (x, y) of level `level`, traced.
  WindowTrace trace_at(std::uint32_t level, std::uint32_t x, std::uint32_t y) const;
  // The evaluated windows whose intersection over union with `box` is at least `min_iou`,
  // deepest first, then by margin, then by overlap.
  std::vector<Overlap> overlapping(const Box& box, double min_iou,
                                   common::TaskRunner& runner) const;
  // The cascade-window pixels of a traced window: its part of the level's resized frame.
  common::GreyImage window_pixels(const WindowTrace& t) const;
  // Levels and weights of the scan's detections (boxes as the scan gave them, in its order).
  std::vector<Confidence> confidences(std::span<const Box> detections) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The confidences grouped as OpenCV's groupRectangles groups boxes with reject levels: each
// kept cluster takes the highest level among its boxes and, among the boxes of that level, the
// largest weight. min_neighbours 0 returns them as they are.
std::vector<Confidence> group_confidences(std::span<const Confidence> raw, int min_neighbours,
                                          double eps);

double intersection_over_union(const Box& a, const Box& b) noexcept;

}  // namespace quorvane::tindrel
