// Scan contexts: option keys, frames in the caller's layouts, the engine's scan, and the
// palette colouring straight into the caller's picture. Their exports are context_exports.cpp.
#include "lib/scan_context.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "common/thread_pool.h"
#include "heatmap/colouring.h"
#include "lib/boundary.h"
#include "cascade_view/explain_picture.h"
#include "lib/classifier_handle.h"
#include "lib/frame_scan.h"
#include "lib/image_view.h"
#include "tindrel/group_rectangles.h"

namespace quorvane::lib {
namespace {


// Turns the option's 0 into the machine's hardware thread count, so that callers compare real
// counts with the pool's concurrency.
unsigned resolved_threads(std::uint32_t threads) noexcept {
  return threads != 0 ? threads : common::ThreadPool::hardware_threads();
}

}  // namespace

// The classifier is kept by reference, not copied, so it must outlive the context.
ScanContext::ScanContext(const tindrel::HaarClassifier& classifier)
    : classifier_(classifier), engine_(classifier) {}

// Defined here because the header only forward-declares ThreadPool, and destroying the unique_ptr
// to it needs the complete type.
ScanContext::~ScanContext() = default;

// Only the upper limit of stage_first is checked here, as it depends on the cascade: with 25
// stages, 24 passes and 25 fails. Negative values go on to set_int_option, which knows the
// option's fixed range.
void ScanContext::set_int(int key, std::int64_t value) {
  if (key == QUORVANE_OPT_STAGE_FIRST) {
    // 0, the default, stays allowed for a cascade without stages.
    QV_CHECK_MSG(value <= 0 || static_cast<std::uint64_t>(value) < classifier_.stages.size(),
                 "option " << key << " (stage_first): " << value
                           << " is past the cascade's last stage (it has "
                           << classifier_.stages.size() << ", numbered from 0)");
  }
  // Fails without changing anything, and then the pool below is left alone too. After a change
  // from 4 threads to 2 the pool is dropped, and runner() starts the new one when it is next
  // needed.
  set_int_option(options_, key, value);
  // Threads of the old count stop now rather than idle until the next frame.
  if (key == QUORVANE_OPT_THREADS && pool_ &&
      pool_->concurrency() != resolved_threads(options_.threads))
    pool_.reset();
}

void ScanContext::set_double(int key, double value) { set_double_option(options_, key, value); }

std::int64_t ScanContext::get_int(int key) const { return get_int_option(options_, key); }

double ScanContext::get_double(int key) const { return get_double_option(options_, key); }

// Reports the limit that set_int() enforces, so the two must change together. A cascade of 25
// stages gives a highest stage_first of 24, and one without stages gives max(0, 1) - 1 = 0.
OptionRange ScanContext::option_range(int key) const {
  OptionRange r = int_option_range(key);
  // The first stage must be one of this cascade's (0 stays allowed for a cascade without any).
  if (key == QUORVANE_OPT_STAGE_FIRST)
    r.highest = std::max<std::int64_t>(static_cast<std::int64_t>(classifier_.stages.size()), 1) - 1;
  return r;
}

// Options that are only wrong together, checked when a frame comes rather than when either is
// set, so that they may be set in any order. The range is checked whatever the colour scale:
// it is a contract of the two options, not of the scale that uses them.
void ScanContext::check_options() const {
  // Equal stages pass; only a first stage after the last one fails.
  QV_CHECK_MSG(options_.scan.stage_first <= options_.scan.stage_last,
               "stage_first " << options_.scan.stage_first << " is after stage_last "
                              << options_.scan.stage_last);
  // Equal ends fail, and so would a NaN at either end, since it compares false.
  QV_CHECK_MSG(options_.scan.range_lo < options_.scan.range_hi,
               "range_lo " << options_.scan.range_lo << " is not below range_hi "
                           << options_.scan.range_hi << ": a fixed colour range needs LO < HI");
}

// The pool is kept between calls and replaced only when the wanted count differs from its own. The
// reference holds until the pool is next replaced or dropped, so fetch it anew for each piece of
// work.
common::TaskRunner& ScanContext::runner() {
  const unsigned want = resolved_threads(options_.threads);
  if (want == 1) return serial_;
  if (!pool_ || pool_->concurrency() != want) {
    // The old threads stop before the new ones start; assigning directly would have both pools
    // alive for a moment. If the new pool cannot be built, pool_ stays null and the next call
    // tries again.
    pool_.reset();
    pool_ = std::make_unique<common::ThreadPool>(want);
  }
  return *pool_;
}

// Builds the colour map on first use and again only after the palette option has changed. A
// rebuild replaces the object in place, so a reference must not be kept across a palette change.
const heatmap::Heatmap& ScanContext::heatmap() {
  if (!heatmap_ || heatmap_palette_ != options_.palette) {
    heatmap_.emplace(options_.palette);
    heatmap_palette_ = options_.palette;
  }
  return *heatmap_;
}

void ScanContext::scan(const QuorvaneImage* input, const QuorvaneImage* output) {
  // Earlier results and explanations go first, so that a failure in the checks or the engine
  // cannot leave those of an older frame on show.
  has_result_ = false;
  tracer_.reset();
  records_.reset();
  const common::FrameView frame = input_view(input);
  std::optional<PictureView> picture;
  // The output is checked before any scanning, so a bad description fails early with nothing
  // written to the picture.
  if (output != nullptr) picture = output_view(*output, frame.width, frame.height);
  check_options();
  common::TaskRunner& workers = runner();
  // The dump takes packed RGB, so the frame is converted first, whatever its layout. It comes
  // before the engine runs, so the frame is on disk even if the scan then fails.
  if (options_.debug) {
    std::vector<std::uint8_t> rgb;
    common::resize_checked(rgb, std::uint64_t{3} * frame.width * frame.height, __FILE__, __LINE__);
    copy_as_rgb(frame, rgb);
    dump_debug_frame(frame.width, frame.height, rgb);
  }
  engine_.scan(frame, options_.scan, workers);
  // Before the picture is coloured: the output may be the input's memory.
  if (options_.explain || options_.record_windows) keep_for_explaining(frame, workers);
  has_result_ = true;
  if (picture) {
    const common::Stopwatch colouring;
    // Colours the engine's indices through a table made for both the palette and the output's
    // pixel format, so pixels go straight into the caller's rows without an RGB picture in
    // between.
    heatmap::colour_picture(engine_.indices(), heatmap::pixel_table(heatmap().lut(), picture->format),
                            {picture->top, picture->stride, picture->width, picture->height},
                            workers);
    QV_LOG_INFO(common::kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  }
  QV_LOG_INFO(common::kTargetLib, "Scanning for faces took done");
}

// Points into the engine, whose results the next scan replaces; callers must not hold it across
// scan().
const tindrel::ScanResult* ScanContext::result() const noexcept {
  return has_result_ ? &engine_.result() : nullptr;
}

// Vectors count by capacity, not size, because they hold on to that memory from frame to frame.
std::size_t ScanContext::memory_bytes() const noexcept {
  std::size_t n = engine_.memory_bytes();
  if (tracer_)
    n += trace_frame_.grey.sample_count() +
         trace_frame_.levels.capacity() * sizeof(tindrel::LevelInfo);
  if (records_)
    n += records_->windows.capacity() * sizeof(tindrel::WindowRecord) +
         records_->skipped.capacity() * sizeof(std::uint64_t);
  return n;
}

// Must run after engine_.scan(), whose levels it copies, and while the input's pixels are still
// intact. Either option leads here, so RECORD_WINDOWS alone also leaves a tracer for the other
// explanations.
void ScanContext::keep_for_explaining(const common::FrameView& frame,
                                      common::TaskRunner& workers) {
  const bool detector = options_.scan.mode == tindrel::ScanMode::Detector;
  trace_frame_.mode = detector ? tindrel::TraceMode::Detector : tindrel::TraceMode::Heatmap;
  // The grey picture is made by the conversion that belongs to the scan's mode, so that it matches
  // the trace mode set above.
  trace_frame_.grey = detector ? tindrel::detector_grey(frame) : tindrel::heatmap_grey(frame);
  trace_frame_.levels = engine_.result().levels;
  auto tracer = std::make_unique<tindrel::WindowTracer>(classifier_, trace_frame_);
  if (options_.record_windows) records_ = tracer->records(workers);
  // Stored last: if recording the windows fails, tracer_ is still null and tracer() refuses to
  // explain a half-kept frame.
  tracer_ = std::move(tracer);
}

// The single gate for explanations: the public methods that explain a scan all come through here,
// so none reads a frame that was not kept.
const tindrel::WindowTracer& ScanContext::tracer() const {
  QV_CHECK_MSG(has_result_ && tracer_ != nullptr,
               "the context has nothing to explain: its last scan did not succeed with "
               "QUORVANE_OPT_EXPLAIN set");
  return *tracer_;
}

// The arguments are checked first, so a bad one is reported even when there is nothing to explain.
// The tracer then gives confidences for the scan's detections, and these are grouped.
std::vector<tindrel::Confidence> ScanContext::confidences(int min_neighbours, double eps) const {
  QV_CHECK_MSG(min_neighbours >= 0, "min_neighbours " << min_neighbours << " is negative");
  QV_CHECK_MSG(std::isfinite(eps) && eps >= 0.0,
               "eps " << eps << " is not a finite number of at least 0");
  const auto raw = tracer().confidences(engine_.result().detections);
  return tindrel::group_confidences(raw, min_neighbours, eps);
}

const tindrel::WindowRecords& ScanContext::records() const {
  // Called only for its check: without a kept scan the caller gets that error rather than the one
  // about recording.
  tracer();
  QV_CHECK_MSG(records_.has_value(),
               "the last scan recorded no windows: set QUORVANE_OPT_RECORD_WINDOWS before it");
  return *records_;
}

tindrel::WindowTrace ScanContext::trace(const tindrel::Box& box) const {
  return tracer().trace(box);
}

// The trace is taken once and used for both the pixels and the drawing, so the two describe the
// same window.
common::RgbImage ScanContext::explain_picture(const tindrel::Box& box, std::int32_t stage) const {
  const tindrel::WindowTrace t = tracer().trace(box);
  return cascade_view::explain_picture(classifier_, t, tracer().window_pixels(t), stage);
}

// Not const like the other explanations, since runner() may have to start a pool. It uses the
// present THREADS value, which may have changed since the scan.
std::vector<tindrel::Overlap> ScanContext::why_missed(const tindrel::Box& box, double min_iou) {
  const tindrel::WindowTracer& t = tracer();
  return t.overlapping(box, min_iou, runner());
}

}  // namespace quorvane::lib
