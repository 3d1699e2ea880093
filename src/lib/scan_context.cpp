// Scan contexts behind the quorvane_context_* exports: option keys, frames in the caller's
// layouts, the engine's scan, and the palette colouring straight into the caller's picture.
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


unsigned resolved_threads(std::uint32_t threads) noexcept {
  return threads != 0 ? threads : common::ThreadPool::hardware_threads();
}

}  // namespace

ScanContext::ScanContext(const tindrel::HaarClassifier& classifier)
    : classifier_(classifier), engine_(classifier) {}

ScanContext::~ScanContext() = default;

void ScanContext::set_int(int key, std::int64_t value) {
  if (key == QUORVANE_OPT_STAGE_FIRST) {
    // 0, the default, stays allowed for a cascade without stages.
    QV_CHECK_MSG(value <= 0 || static_cast<std::uint64_t>(value) < classifier_.stages.size(),
                 "option " << key << " (stage_first): " << value
                           << " is past the cascade's last stage (it has "
                           << classifier_.stages.size() << ", numbered from 0)");
  }
  set_int_option(options_, key, value);
  // Threads of the old count stop now rather than idle until the next frame.
  if (key == QUORVANE_OPT_THREADS && pool_ &&
      pool_->concurrency() != resolved_threads(options_.threads))
    pool_.reset();
}

void ScanContext::set_double(int key, double value) { set_double_option(options_, key, value); }

std::int64_t ScanContext::get_int(int key) const { return get_int_option(options_, key); }

double ScanContext::get_double(int key) const { return get_double_option(options_, key); }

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
  QV_CHECK_MSG(options_.scan.stage_first <= options_.scan.stage_last,
               "stage_first " << options_.scan.stage_first << " is after stage_last "
                              << options_.scan.stage_last);
  QV_CHECK_MSG(options_.scan.range_lo < options_.scan.range_hi,
               "range_lo " << options_.scan.range_lo << " is not below range_hi "
                           << options_.scan.range_hi << ": a fixed colour range needs LO < HI");
}

common::TaskRunner& ScanContext::runner() {
  const unsigned want = resolved_threads(options_.threads);
  if (want == 1) return serial_;
  if (!pool_ || pool_->concurrency() != want) {
    pool_.reset();
    pool_ = std::make_unique<common::ThreadPool>(want);
  }
  return *pool_;
}

const heatmap::Heatmap& ScanContext::heatmap() {
  if (!heatmap_ || heatmap_palette_ != options_.palette) {
    heatmap_.emplace(options_.palette);
    heatmap_palette_ = options_.palette;
  }
  return *heatmap_;
}

void ScanContext::scan(const QuorvaneImage* input, const QuorvaneImage* output) {
  has_result_ = false;
  tracer_.reset();
  records_.reset();
  const common::FrameView frame = input_view(input);
  std::optional<PictureView> picture;
  if (output != nullptr) picture = output_view(*output, frame.width, frame.height);
  check_options();
  common::TaskRunner& workers = runner();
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
    heatmap::colour_picture(engine_.indices(), heatmap::pixel_table(heatmap().lut(), picture->format),
                            {picture->top, picture->stride, picture->width, picture->height},
                            workers);
    QV_LOG_INFO(common::kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  }
  QV_LOG_INFO(common::kTargetLib, "Scanning for faces took done");
}

const tindrel::ScanResult* ScanContext::result() const noexcept {
  return has_result_ ? &engine_.result() : nullptr;
}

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

void ScanContext::keep_for_explaining(const common::FrameView& frame,
                                      common::TaskRunner& workers) {
  const bool detector = options_.scan.mode == tindrel::ScanMode::Detector;
  trace_frame_.mode = detector ? tindrel::TraceMode::Detector : tindrel::TraceMode::Heatmap;
  trace_frame_.grey = detector ? tindrel::detector_grey(frame) : tindrel::heatmap_grey(frame);
  trace_frame_.levels = engine_.result().levels;
  auto tracer = std::make_unique<tindrel::WindowTracer>(classifier_, trace_frame_);
  if (options_.record_windows) records_ = tracer->records(workers);
  tracer_ = std::move(tracer);
}

const tindrel::WindowTracer& ScanContext::tracer() const {
  QV_CHECK_MSG(has_result_ && tracer_ != nullptr,
               "the context has nothing to explain: its last scan did not succeed with "
               "QUORVANE_OPT_EXPLAIN set");
  return *tracer_;
}

std::vector<tindrel::Confidence> ScanContext::confidences(int min_neighbours, double eps) const {
  QV_CHECK_MSG(min_neighbours >= 0, "min_neighbours " << min_neighbours << " is negative");
  QV_CHECK_MSG(std::isfinite(eps) && eps >= 0.0,
               "eps " << eps << " is not a finite number of at least 0");
  const auto raw = tracer().confidences(engine_.result().detections);
  return tindrel::group_confidences(raw, min_neighbours, eps);
}

const tindrel::WindowRecords& ScanContext::records() const {
  tracer();
  QV_CHECK_MSG(records_.has_value(),
               "the last scan recorded no windows: set QUORVANE_OPT_RECORD_WINDOWS before it");
  return *records_;
}

tindrel::WindowTrace ScanContext::trace(const tindrel::Box& box) const {
  return tracer().trace(box);
}

common::RgbImage ScanContext::explain_picture(const tindrel::Box& box, std::int32_t stage) const {
  const tindrel::WindowTrace t = tracer().trace(box);
  return cascade_view::explain_picture(classifier_, t, tracer().window_pixels(t), stage);
}

std::vector<tindrel::Overlap> ScanContext::why_missed(const tindrel::Box& box, double min_iou) {
  const tindrel::WindowTracer& t = tracer();
  return t.overlapping(box, min_iou, runner());
}

}  // namespace quorvane::lib

// The C handle is the context itself.
struct QuorvaneScanContext : quorvane::lib::ScanContext {
  using ScanContext::ScanContext;
};

namespace {

using quorvane::lib::guarded;
using quorvane::lib::guarded_void;
using quorvane::tindrel::ScanResult;

QuorvaneScanContext& context_of(QuorvaneScanContext* ctx) {
  QV_CHECK_MSG(ctx != nullptr, "the scan context is NULL");
  return *ctx;
}

const QuorvaneScanContext& context_of(const QuorvaneScanContext* ctx) {
  QV_CHECK_MSG(ctx != nullptr, "the scan context is NULL");
  return *ctx;
}

// The last scan's results, or empty ones when there are none.
const ScanResult& results_of(const QuorvaneScanContext* ctx) {
  static const ScanResult none;
  const ScanResult* r = context_of(ctx).result();
  return r != nullptr ? *r : none;
}

// A frame-sized int32 array of the last scan, or null (and 0 x 0) when it is empty.
const int32_t* frame_cells(const quorvane::common::Array2D<std::int32_t>& cells, uint32_t* width,
                           uint32_t* height) {
  if (width != nullptr) *width = cells.empty() ? 0 : cells.cols();
  if (height != nullptr) *height = cells.empty() ? 0 : cells.rows();
  return cells.empty() ? nullptr : cells.data();
}

template <class Out, class In, class Convert>
size_t copy_out(const std::vector<In>& items, Out* out, size_t capacity, Convert convert) {
  QV_CHECK_MSG(out != nullptr || capacity == 0,
               "the output array is NULL with a capacity of " << capacity);
  const size_t n = std::min(items.size(), capacity);
  for (size_t i = 0; i < n; ++i) out[i] = convert(items[i]);
  return items.size();
}

QuorvaneBox to_box(const quorvane::tindrel::Box& b) { return {b.x, b.y, b.width, b.height}; }

quorvane::tindrel::Box from_box(const QuorvaneBox& b) { return {b.x, b.y, b.width, b.height}; }

QuorvaneWindow to_window(const quorvane::tindrel::WindowRecord& r) {
  return {to_box(r.box), r.level, r.x,     r.y, r.depth, r.stage, r.sum, r.threshold,
          static_cast<int32_t>(r.verdict), 0};
}

// Copies up to `capacity` items into `out` when it is not NULL.
template <class Out, class In, class Convert>
void copy_some(const std::vector<In>& items, Out* out, size_t capacity, Convert convert) {
  QV_CHECK_MSG(out != nullptr || capacity == 0,
               "an output array is NULL with a capacity of " << capacity);
  const size_t n = std::min(items.size(), capacity);
  for (size_t i = 0; i < n; ++i) out[i] = convert(items[i]);
}

}  // namespace

extern "C" {

QUORVANE_API QuorvaneScanContext* quorvane_context_new(const HaarClassifier* haar) {
  return guarded<QuorvaneScanContext*>(nullptr, [&] {
    QV_CHECK_MSG(haar != nullptr, "the classifier is NULL");
    return std::make_unique<QuorvaneScanContext>(haar->model).release();
  });
}

QUORVANE_API void quorvane_context_free(QuorvaneScanContext* ctx) {
  guarded_void([&] { std::unique_ptr<QuorvaneScanContext> owned(ctx); });
}

QUORVANE_API int quorvane_context_set_int(QuorvaneScanContext* ctx, int key, int64_t value) {
  return guarded(-1, [&] { return context_of(ctx).set_int(key, value), 0; });
}

QUORVANE_API int quorvane_context_set_double(QuorvaneScanContext* ctx, int key, double value) {
  return guarded(-1, [&] { return context_of(ctx).set_double(key, value), 0; });
}

QUORVANE_API int quorvane_context_get_int(const QuorvaneScanContext* ctx, int key, int64_t* value) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(value != nullptr, "the value pointer is NULL");
    *value = context_of(ctx).get_int(key);
    return 0;
  });
}

QUORVANE_API int quorvane_context_get_double(const QuorvaneScanContext* ctx, int key,
                                             double* value) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(value != nullptr, "the value pointer is NULL");
    *value = context_of(ctx).get_double(key);
    return 0;
  });
}

QUORVANE_API int quorvane_context_option_range(const QuorvaneScanContext* ctx, int key,
                                               int64_t* lowest, int64_t* highest) {
  return guarded(-1, [&] {
    const quorvane::lib::OptionRange r = context_of(ctx).option_range(key);
    if (lowest != nullptr) *lowest = r.lowest;
    if (highest != nullptr) *highest = r.highest;
    return 0;
  });
}

QUORVANE_API int quorvane_context_scan(QuorvaneScanContext* ctx, const QuorvaneImage* input,
                                       const QuorvaneImage* output) {
  return guarded(-1, [&] { return context_of(ctx).scan(input, output), 0; });
}

QUORVANE_API const int32_t* quorvane_context_drawing(const QuorvaneScanContext* ctx,
                                                     uint32_t* width, uint32_t* height) {
  return guarded<const int32_t*>(
      nullptr, [&] { return frame_cells(results_of(ctx).drawing, width, height); });
}

QUORVANE_API const int32_t* quorvane_context_depth(const QuorvaneScanContext* ctx, uint32_t* width,
                                                   uint32_t* height) {
  return guarded<const int32_t*>(nullptr,
                                 [&] { return frame_cells(results_of(ctx).depth, width, height); });
}

QUORVANE_API int quorvane_context_counts(const QuorvaneScanContext* ctx, int32_t* accepted,
                                         int32_t* rejected) {
  return guarded(-1, [&] {
    const ScanResult* r = context_of(ctx).result();
    QV_CHECK_MSG(r != nullptr,
                 "the context has no results: no scan has succeeded since it was "
                 "made or since its last failed scan");
    if (accepted != nullptr) *accepted = r->counts.accepted;
    if (rejected != nullptr) *rejected = r->counts.rejected;
    return 0;
  });
}

QUORVANE_API size_t quorvane_context_levels(const QuorvaneScanContext* ctx, QuorvaneLevel* out,
                                            size_t capacity) {
  return guarded<size_t>(0, [&] {
    return copy_out(results_of(ctx).levels, out, capacity,
                    [](const quorvane::tindrel::LevelInfo& l) {
                      return QuorvaneLevel{l.window_size, l.scale, l.resized_width,
                                           l.resized_height, l.positions};
                    });
  });
}

QUORVANE_API size_t quorvane_context_detections(const QuorvaneScanContext* ctx, QuorvaneBox* out,
                                                size_t capacity) {
  return guarded<size_t>(
      0, [&] { return copy_out(results_of(ctx).detections, out, capacity, to_box); });
}

QUORVANE_API size_t quorvane_context_grouped(const QuorvaneScanContext* ctx, int32_t min_neighbours,
                                             double eps, QuorvaneBox* out, size_t capacity) {
  return guarded<size_t>(0, [&] {
    const ScanResult& r = results_of(ctx);
    QV_CHECK_MSG(min_neighbours >= 0, "min_neighbours " << min_neighbours << " is negative");
    QV_CHECK_MSG(std::isfinite(eps) && eps >= 0.0, "eps " << eps
                                                          << " is not a finite number "
                                                             "of at least 0");
    return copy_out(quorvane::tindrel::group_rectangles(r.detections, min_neighbours, eps), out,
                    capacity, to_box);
  });
}

QUORVANE_API size_t quorvane_context_confidences(const QuorvaneScanContext* ctx,
                                                 int32_t min_neighbours, double eps,
                                                 QuorvaneBox* boxes, int32_t* levels,
                                                 double* weights, size_t capacity) {
  return guarded<size_t>(0, [&] {
    using quorvane::tindrel::Confidence;
    const auto c = context_of(ctx).confidences(min_neighbours, eps);
    const size_t n = std::min(c.size(), capacity);
    for (size_t i = 0; i < n; ++i) {
      if (boxes != nullptr) boxes[i] = to_box(c[i].box);
      if (levels != nullptr) levels[i] = c[i].level;
      if (weights != nullptr) weights[i] = c[i].weight;
    }
    return c.size();
  });
}

QUORVANE_API size_t quorvane_context_windows(const QuorvaneScanContext* ctx, int32_t min_depth,
                                             QuorvaneWindow* out, size_t capacity) {
  return guarded<size_t>(0, [&] {
    QV_CHECK_MSG(out != nullptr || capacity == 0,
                 "the output array is NULL with a capacity of " << capacity);
    size_t n = 0;
    for (const auto& r : context_of(ctx).records().windows) {
      if (r.depth < min_depth) continue;
      if (n < capacity) out[n] = to_window(r);
      ++n;
    }
    return n;
  });
}

QUORVANE_API size_t quorvane_context_skipped(const QuorvaneScanContext* ctx, uint64_t* out,
                                             size_t capacity) {
  return guarded<size_t>(0, [&] {
    return copy_out(context_of(ctx).records().skipped, out, capacity,
                    [](std::uint64_t v) { return v; });
  });
}

QUORVANE_API int quorvane_context_trace(const QuorvaneScanContext* ctx, QuorvaneBox box,
                                        QuorvaneTrace* trace, QuorvaneTraceStage* stages,
                                        size_t stage_capacity, QuorvaneTraceNode* nodes,
                                        size_t node_capacity, QuorvaneTraceRect* rects,
                                        size_t rect_capacity) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(trace != nullptr, "the trace is NULL");
    QV_CHECK_MSG(trace->struct_size >= sizeof(QuorvaneTrace),
                 "trace->struct_size " << trace->struct_size << " is below sizeof(QuorvaneTrace) "
                                       << sizeof(QuorvaneTrace));
    QV_CHECK_MSG((stages != nullptr || stage_capacity == 0) &&
                     (nodes != nullptr || node_capacity == 0) &&
                     (rects != nullptr || rect_capacity == 0),
                 "an output array is NULL with a capacity above 0");
    const quorvane::tindrel::WindowTrace t = context_of(ctx).trace(from_box(box));
    copy_some(t.stages, stages, stage_capacity, [](const quorvane::tindrel::TraceStage& s) {
      return QuorvaneTraceStage{s.sum, s.threshold, s.passed ? 1 : 0, s.first_node, s.node_count,
                                0};
    });
    copy_some(t.nodes, nodes, node_capacity, [](const quorvane::tindrel::TraceNode& n) {
      return QuorvaneTraceNode{n.stage,      n.weak,       n.node,       n.fired ? 1 : 0,
                               n.feature,    n.value,      n.threshold,  n.leaf,
                               n.leaf_taken ? 1 : 0, n.tilted ? 1 : 0, n.first_rect,
                               n.rect_count};
    });
    copy_some(t.rects, rects, rect_capacity, [](const quorvane::tindrel::TraceRect& r) {
      return QuorvaneTraceRect{r.x, r.y, r.width, r.height, r.weight, 0};
    });
    const uint32_t size = trace->struct_size;
    *trace = QuorvaneTrace{};
    trace->struct_size = size;
    trace->level = t.level;
    trace->window_size = t.window_size;
    trace->scale = t.scale;
    trace->window = to_window(t.record);
    trace->exact = t.exact ? 1 : 0;
    trace->norm = t.norm;
    trace->margin = t.record.stage < 0 ? 0.0 : t.record.sum - t.record.threshold;
    trace->stage_count = static_cast<uint32_t>(t.stages.size());
    trace->node_count = static_cast<uint32_t>(t.nodes.size());
    trace->rect_count = static_cast<uint32_t>(t.rects.size());
    return 0;
  });
}

QUORVANE_API size_t quorvane_context_why_missed(QuorvaneScanContext* ctx, QuorvaneBox box,
                                                double min_iou, QuorvaneWindow* out,
                                                double* iou, size_t capacity) {
  return guarded<size_t>(0, [&] {
    QV_CHECK_MSG(out != nullptr || capacity == 0,
                 "the output array is NULL with a capacity of " << capacity);
    const auto found = context_of(ctx).why_missed(from_box(box), min_iou);
    const size_t n = std::min(found.size(), capacity);
    for (size_t i = 0; i < n; ++i) {
      out[i] = to_window(found[i].window);
      if (iou != nullptr) iou[i] = found[i].iou;
    }
    return found.size();
  });
}

QUORVANE_API int quorvane_context_explain_picture(const QuorvaneScanContext* ctx, QuorvaneBox box,
                                                  int32_t stage, uint8_t* rgb, size_t length,
                                                  uint32_t* width, uint32_t* height) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(width != nullptr && height != nullptr, "the width or height pointer is NULL");
    QV_CHECK_MSG(rgb != nullptr || length == 0, "the picture is NULL with a length of " << length);
    const quorvane::common::RgbImage page = context_of(ctx).explain_picture(from_box(box), stage);
    const size_t need = page.sample_count();
    QV_CHECK_MSG(length == 0 || length >= need,
                 "the picture needs " << need << " bytes, the buffer has " << length);
    if (length != 0) std::copy(page.samples().begin(), page.samples().end(), rgb);
    *width = page.width();
    *height = page.height();
    return 0;
  });
}

QUORVANE_API int quorvane_draw_windows(uint8_t* rgb, uint32_t width, uint32_t height,
                                       const QuorvaneWindow* windows, size_t count,
                                       int32_t min_depth, int32_t max_depth) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(rgb != nullptr, "the picture is NULL");
    QV_CHECK_MSG(windows != nullptr || count == 0, "the windows are NULL with a count of " << count);
    QV_CHECK_MSG(min_depth <= max_depth, "min_depth " << min_depth << " is above max_depth "
                                                      << max_depth);
    std::vector<quorvane::tindrel::WindowRecord> w(count);
    for (size_t i = 0; i < count; ++i) {
      const QuorvaneWindow& q = windows[i];
      w[i].box = from_box(q.box);
      w[i].depth = q.depth;
      w[i].verdict = static_cast<quorvane::tindrel::Verdict>(
          q.verdict == QUORVANE_VERDICT_ACCEPTED ? 1 : 0);
    }
    quorvane::cascade_view::draw_windows(rgb, width, height, w, min_depth, max_depth);
    return 0;
  });
}

QUORVANE_API size_t quorvane_context_memory(const QuorvaneScanContext* ctx) {
  return guarded<size_t>(0, [&] { return context_of(ctx).memory_bytes(); });
}

}  // extern "C"
