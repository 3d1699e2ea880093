// The scan engine: options checked, the one dispatch point between the heatmap scan and the
// detector scan, and the finish both share (the drawing's extremes and its palette indices).
// The heatmap scan itself is planned in scan_plan.cpp and carried out in scan_execution.cpp;
// the plain scan (scan_image.cpp) runs the same code on the calling thread with nothing kept.
#include "tindrel/scan_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/check.h"
#include "common/log.h"
#include "tindrel/normalise.h"
#include "tindrel/scan_state.h"

namespace quorvane::tindrel {

using common::kTargetTindrel;

std::size_t ScanEngine::State::bytes() const {
  std::size_t n = sizeof(State) + bytes_of(fc.stages) + bytes_of(fc.weak) + bytes_of(fc.rects) +
                  bytes_of(fc.corners) + bytes_of(grey_f) + bytes_of(tiles) + bytes_of(waves) +
                  bytes_of(plan.levels) + bytes_of(resize_parts) + bytes_of(carry) +
                  bytes_of(row_changed) + slots.bytes() + depth_cells.bytes() +
                  bytes_of(depth_cols) + spare.bytes() + lock_count * sizeof(common::SpinLock) +
                  result.drawing.size() * sizeof(std::int32_t) +
                  result.depth.size() * sizeof(std::int32_t) + bytes_of(result.levels) +
                  bytes_of(result.detections) + indices.sample_count() + detector.bytes();
  for (const auto& l : levels) n += sizeof(HeatmapLevel) + l.bytes();
  for (const auto& t : tables) n += sizeof(LevelTables) + t.bytes();
  n += own_tables.bytes();
  return n;
}

template <class PerRows>
void ScanEngine::State::prepare_drawing(std::uint32_t w, std::uint32_t h, bool zero,
                                        common::TaskRunner& runner, const PerRows& per_rows) {
  const bool fresh = result.drawing.rows() != h || result.drawing.cols() != w;
  if (fresh) {
    result.drawing = Drawing();
    result.drawing = Drawing(h, w);
  }
  // A frame without pixels has nothing to convert; walking its rows alone could take
  // seconds for a height of billions.
  if (w == 0 || h == 0) return;
  std::int32_t* cells = result.drawing.data();
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(w, 1));
  common::parallel_for(runner, h, grain, [&](std::size_t y0, std::size_t y1) {
    if (!fresh && zero) std::fill(cells + y0 * w, cells + y1 * w, 0);
    per_rows(static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(y1));
  });
}

void ScanEngine::State::prepare_frame(const common::FrameView& frame, const ScanOptions& opt,
                                      common::TaskRunner& runner) {
  const std::uint32_t w = frame.width, h = frame.height;
  // Made by the first frame that needs it: detector mode has a cascade of its own.
  if (!fc_made) {
    fc = FlatCascade(classifier);
    fc_made = true;
  }
  // The levels' own arrays when they take at most two bytes a frame pixel together; a plan
  // that fails leaves the drawing zeroed, and the scan meets the failure again.
  level_diffs = false;
  if (opt.mode == ScanMode::Heatmap && opt.drawing_sums != ScanOptions::DrawingSums::FullArray) {
    try {
      plan_levels(classifier, fc.max_stride(), w, h, opt.min_face_factor, plan);
      level_diffs = opt.drawing_sums == ScanOptions::DrawingSums::LevelArrays ||
                    level_diff_cells(plan) <= std::uint64_t{w} * h / 2;
    } catch (...) {
    }
  }
  std::uint8_t* grey = grey_room(w, h).data();
  prepare_drawing(w, h, !level_diffs, runner, [&](std::uint32_t y0, std::uint32_t y1) {
    common::grey_rows(frame, y0, y1, grey + std::size_t{y0} * w);
  });
}

void ScanEngine::State::find_extremes(common::TaskRunner& runner) {
  const std::int32_t* cells = result.drawing.data();
  const std::size_t n = result.drawing.size(), chunk = 65536;
  std::vector<std::int32_t>& maxes = band_max;
  std::vector<std::int32_t>& mins = band_min;
  maxes.resize((n + chunk - 1) / chunk);
  mins.resize(maxes.size());
  common::parallel_for(runner, maxes.size(), 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const auto [lo, hi] =
          std::minmax_element(cells + c * chunk, cells + std::min(n, (c + 1) * chunk));
      mins[c] = *lo;
      maxes[c] = *hi;
    }
  });
  if (n > 0) {
    max = *std::max_element(maxes.begin(), maxes.end());
    min = *std::min_element(mins.begin(), mins.end());
  }
  extremes_known = true;
}

void ScanEngine::State::heat_indices(const ScanOptions& opt, const std::int32_t* in,
                                     std::uint8_t* out, std::size_t n) const {
  switch (opt.colour_scale) {
    case ColourScale::Frame:
      return frame_indices(in, out, n, max, min);
    case ColourScale::Fixed:
      return fixed_indices(in, out, n, opt.range_lo, opt.range_hi);
    case ColourScale::ZeroCentre:
      return zero_centre_indices(in, out, n, max, min);
  }
}

std::span<std::uint8_t> ScanEngine::State::grey_room(std::uint32_t w, std::uint32_t h) {
  if (indices.width() != w || indices.height() != h) {
    indices = {};
    indices = common::GreyImage(w, h);
  }
  return indices.samples();
}

void ScanEngine::State::make_indices(const ScanOptions& opt, common::TaskRunner& runner) {
  const std::uint32_t w = result.drawing.cols(), h = result.drawing.rows();
  grey_room(w, h);
  std::uint8_t* out = indices.samples().data();
  const std::int32_t* in = result.drawing.data();
  const std::size_t stages = classifier.stages.size();
  if (opt.view == View::Depth)
    QV_CHECK_MSG(result.depth.rows() == h && result.depth.cols() == w,
                 "the depth view needs the scan's depth");
  // The drawing still to be written from the levels comes with the heat view's indices.
  if (drawing_pending) {
    write_levels(opt, runner);
    if (opt.view == View::Heat) return;
  }
  common::parallel_for(runner, std::size_t{w} * h, 16384, [&](std::size_t i0, std::size_t i1) {
    const std::size_t n = i1 - i0;
    if (opt.view == View::Depth)
      return depth_indices(result.depth.data() + i0, out + i0, n, stages);
    heat_indices(opt, in + i0, out + i0, n);
  });
}

void ScanEngine::State::finish(const ScanOptions& opt, common::TaskRunner& runner) {
  const common::Stopwatch postprocessing;
  const Drawing& d = result.drawing;
  QV_CHECK_MSG(!d.empty(), "a " << d.cols() << " x " << d.rows()
                                << " frame has no drawing values to normalise");
  if (!extremes_known) find_extremes(runner);
  QV_LOG_INFO(kTargetTindrel, "Maximum pixel value in drawing: " << max << " / min: " << min);
  QV_LOG_INFO(kTargetTindrel, "Count accepted/rejected windows: " << result.counts.accepted << '/'
                                                                  << result.counts.rejected);
  make_indices(opt, runner);
  QV_LOG_INFO(kTargetTindrel, "postprocessing: " << postprocessing.elapsed_ms() << "ms");
}

namespace {

void check_options(const ScanOptions& opt) {
  QV_CHECK_MSG(opt.min_face_factor != 0, "division by zero: min_face_factor is 0");
  QV_CHECK_MSG(opt.colour_scale != ColourScale::Fixed || opt.range_lo < opt.range_hi,
               "a fixed colour range needs LO < HI, not " << opt.range_lo << " … " << opt.range_hi);
}

// The detector scan leaves a finished drawing and its extremes.
void detector_mode(ScanEngine::State& s, const common::FrameView& frame, const ScanOptions& opt,
                   common::TaskRunner& runner) {
  DetectorOptions d;
  d.scale_factor = opt.scale_factor;
  d.min_size = opt.min_size != 0 ? opt.min_size : frame.height / opt.min_face_factor;
  d.stage_first = opt.stage_first;
  d.stage_last = opt.stage_last;
  d.want_depth = opt.want_depth || opt.view == View::Depth;
  detector_scan(s.classifier, frame, d, runner, s.detector, s.result,
                s.grey_room(frame.width, frame.height));
  if (!s.result.drawing.empty()) {
    s.max = s.detector.max();
    s.min = s.detector.min();
    s.extremes_known = true;
  }
}

// The one dispatch point between the heatmap scan and the detector scan. Either leaves its
// ScanResult in s.result; normalisation, colour scales and the depth view then work on it
// alike.
void run_mode(ScanEngine::State& s, const common::FrameView& frame, const ScanOptions& opt,
              common::TaskRunner& runner, const common::Stopwatch& started) {
  s.extremes_known = false;
  s.drawing_pending = false;
  if (opt.mode == ScanMode::Detector) return detector_mode(s, frame, opt, runner);
  s.prepare_frame(frame, opt, runner);
  s.scan_levels(s.indices.samples().data(), frame.width, frame.height, opt, runner, started);
}

}  // namespace

ScanEngine::ScanEngine(const HaarClassifier& c) : state_(std::make_unique<State>(c)) {}

ScanEngine::~ScanEngine() = default;

void ScanEngine::scan(const common::FrameView& frame, const ScanOptions& options,
                      common::TaskRunner& runner) {
  const common::Stopwatch started;
  State& s = *state_;
  s.valid = false;
  check_options(options);
  run_mode(s, frame, options, runner, started);
  s.finish(options, runner);
  s.valid = true;
}

const ScanResult& ScanEngine::result() const noexcept {
  static const ScanResult empty;
  return state_->valid ? state_->result : empty;
}

const common::GreyImage& ScanEngine::indices() const noexcept {
  static const common::GreyImage empty;
  return state_->valid ? state_->indices : empty;
}

std::size_t ScanEngine::memory_bytes() const noexcept { return state_->bytes(); }

}  // namespace quorvane::tindrel
