// A scan context: one classifier, options set by key, a scan engine whose buffers are kept
// from frame to frame, and the threads one frame's work is split over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/task_runner.h"
#include "heatmap/heatmap.h"
#include "quorvane/quorvane.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_engine.h"
#include "tindrel/scan_result.h"
#include "tindrel/window_trace.h"

namespace quorvane::common {
class ThreadPool;
}

namespace quorvane::lib {

// Used by one thread at a time. Every failure is an internal error; a failed call changes no
// option, and a failed scan leaves the context ready for the next frame without results.
class ScanContext {
 public:
  explicit ScanContext(const tindrel::HaarClassifier& classifier);
  ~ScanContext();
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;

  void set_int(int key, std::int64_t value);
  void set_double(int key, double value);
  std::int64_t get_int(int key) const;
  double get_double(int key) const;

  // Scans `input` and, unless `output` is null, colours the picture into it.
  void scan(const QuorvaneImage* input, const QuorvaneImage* output);

  // The last scan's results, or null when there are none (no scan yet, or it failed).
  const tindrel::ScanResult* result() const noexcept;
  std::size_t memory_bytes() const noexcept;

  // Explanations of the last scan; each fails unless it was made with EXPLAIN (the windows and
  // skipped counts: RECORD_WINDOWS).
  std::vector<tindrel::Confidence> confidences(int min_neighbours, double eps) const;
  const tindrel::WindowRecords& records() const;
  tindrel::WindowTrace trace(const tindrel::Box& box) const;
  std::vector<tindrel::Overlap> why_missed(const tindrel::Box& box, double min_iou);
  common::RgbImage explain_picture(const tindrel::Box& box, std::int32_t stage) const;

 private:
  // The runner for THREADS: the calling thread alone, or the pool, started when first needed.
  common::TaskRunner& runner();
  const heatmap::Heatmap& heatmap();
  void check_options() const;
  // What the explanations read, after a scan with EXPLAIN.
  void keep_for_explaining(const common::FrameView& frame, common::TaskRunner& workers);
  const tindrel::WindowTracer& tracer() const;

  const tindrel::HaarClassifier& classifier_;
  tindrel::ScanOptions options_;
  heatmap::ColorMaps palette_ = heatmap::ColorMaps::Plasma;
  bool debug_ = false;
  std::uint32_t threads_ = 1;
  bool explain_ = false;
  bool record_windows_ = false;

  tindrel::ScanEngine engine_;
  bool has_result_ = false;
  common::SerialRunner serial_;
  std::unique_ptr<common::ThreadPool> pool_;
  std::optional<heatmap::Heatmap> heatmap_;
  heatmap::ColorMaps heatmap_palette_ = heatmap::ColorMaps::Plasma;

  tindrel::TraceFrame trace_frame_;
  std::unique_ptr<tindrel::WindowTracer> tracer_;  // set when the last scan kept its frame
  std::optional<tindrel::WindowRecords> records_;
};

}  // namespace quorvane::lib
