// Scan contexts behind the quorvane_context_* exports: option keys, frames in the caller's
// layouts, the engine's scan, and the palette colouring straight into the caller's picture.
#include "lib/scan_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "common/thread_pool.h"
#include "lib/boundary.h"
#include "cascade_view/explain_picture.h"
#include "lib/classifier_handle.h"
#include "lib/frame_scan.h"
#include "lib/image_view.h"
#include "tindrel/group_rectangles.h"

namespace quorvane::lib {
namespace {

using common::PixelFormat;

// More threads than this for one frame is a mistake, not a machine.
constexpr std::int64_t kMaxThreads = 1024;
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::int64_t checked_int(int key, const char* name, std::int64_t value, std::int64_t lo,
                         std::int64_t hi) {
  QV_CHECK_MSG(value >= lo && value <= hi, "option " << key << " (" << name << "): " << value
                                                     << " is outside " << lo << "…" << hi);
  return value;
}

unsigned resolved_threads(std::uint32_t threads) noexcept {
  return threads != 0 ? threads : common::ThreadPool::hardware_threads();
}

// Palette entries as the bytes of one output pixel (alpha 255), 4 bytes each whatever the
// format: a 3-byte pixel is stored with a 4-byte copy whose last byte the next pixel overwrites.
using PixelTable = std::array<std::array<std::uint8_t, 4>, heatmap::Heatmap::kLutSize>;

PixelTable pixel_table(const heatmap::Lut& lut, PixelFormat format) {
  QV_CHECK_MSG(lut.size() >= heatmap::Heatmap::kLutSize,
               "a table of " << lut.size() << " entries cannot colour 8-bit samples");
  const bool bgr = format == PixelFormat::Bgr || format == PixelFormat::Bgra;
  PixelTable t;
  for (std::size_t v = 0; v < t.size(); ++v) {
    const heatmap::RgbColor c = lut[v];
    t[v] = bgr ? std::array<std::uint8_t, 4>{c.b, c.g, c.r, 255}
               : std::array<std::uint8_t, 4>{c.r, c.g, c.b, 255};
  }
  return t;
}

void colour_rows(const common::GreyImage& indices, const PictureView& out, const PixelTable& t,
                 std::uint32_t first, std::uint32_t end) {
  const std::uint32_t w = indices.width();
  const std::uint8_t* src = indices.samples().data() + std::size_t{first} * w;
  for (std::uint32_t y = first; y < end; ++y, src += w) {
    std::uint8_t* dst = out.row(y);
    if (common::bytes_per_pixel(out.format) == 4) {
      for (std::uint32_t x = 0; x < w; ++x)
        std::memcpy(dst + 4 * std::size_t{x}, t[src[x]].data(), 4);
    } else {
      for (std::uint32_t x = 0; x + 1 < w; ++x)
        std::memcpy(dst + 3 * std::size_t{x}, t[src[x]].data(), 4);
      std::memcpy(dst + 3 * std::size_t{w - 1}, t[src[w - 1]].data(), 3);
    }
  }
}

// Colours the palette indices into `out` in row bands, a few per thread so that a slow band
// does not hold up the others for long.
void colour_picture(const common::GreyImage& indices, const PictureView& out, const PixelTable& t,
                    common::TaskRunner& runner) {
  QV_CHECK(indices.width() == out.width && indices.height() == out.height);
  const std::uint32_t h = out.height;
  const std::size_t bands = std::min<std::size_t>(h, std::size_t{4} * runner.concurrency());
  if (runner.concurrency() == 1 || bands <= 1) {
    colour_rows(indices, out, t, 0, h);
    return;
  }
  runner.run(bands, [&](std::size_t i) {
    const auto first = static_cast<std::uint32_t>(h * i / bands);
    const auto end = static_cast<std::uint32_t>(h * (i + 1) / bands);
    colour_rows(indices, out, t, first, end);
  });
}

}  // namespace

ScanContext::ScanContext(const tindrel::HaarClassifier& classifier)
    : classifier_(classifier), engine_(classifier) {}

ScanContext::~ScanContext() = default;

void ScanContext::set_int(int key, std::int64_t value) {
  switch (key) {
    case QUORVANE_OPT_MIN_FACE_FACTOR:
      options_.min_face_factor =
          static_cast<std::uint32_t>(checked_int(key, "min_face_factor", value, 0, kMaxU32));
      return;
    case QUORVANE_OPT_PALETTE:
      checked_int(key, "palette", value, QUORVANE_PALETTE_BINARY, QUORVANE_PALETTE_PLASMA);
      palette_ = *heatmap::color_maps_from_int(static_cast<int>(value));
      return;
    case QUORVANE_OPT_DEBUG_DUMP:
      debug_ = value != 0;
      return;
    case QUORVANE_OPT_THREADS:
      threads_ = static_cast<std::uint32_t>(checked_int(key, "threads", value, 0, kMaxThreads));
      // Threads of the old count stop now rather than idle until the next frame.
      if (pool_ && pool_->concurrency() != resolved_threads(threads_)) pool_.reset();
      return;
    case QUORVANE_OPT_MODE:
      options_.mode = static_cast<tindrel::ScanMode>(
          checked_int(key, "mode", value, QUORVANE_MODE_HEATMAP, QUORVANE_MODE_DETECTOR));
      return;
    case QUORVANE_OPT_MIN_SIZE:
      options_.min_size =
          static_cast<std::uint32_t>(checked_int(key, "min_size", value, 0, kMaxU32));
      return;
    case QUORVANE_OPT_VIEW:
      options_.view = static_cast<tindrel::View>(
          checked_int(key, "view", value, QUORVANE_VIEW_HEAT, QUORVANE_VIEW_DEPTH));
      return;
    case QUORVANE_OPT_STAGE_FIRST:
      checked_int(key, "stage_first", value, 0, kMaxU32 - 1);
      // 0, the default, stays allowed for a cascade without stages.
      QV_CHECK_MSG(value == 0 || static_cast<std::uint64_t>(value) < classifier_.stages.size(),
                   "option " << key << " (stage_first): " << value
                             << " is past the cascade's last stage (it has "
                             << classifier_.stages.size() << ", numbered from 0)");
      options_.stage_first = static_cast<std::uint32_t>(value);
      return;
    case QUORVANE_OPT_STAGE_LAST:
      // -1, the last stage, is the largest stage number.
      options_.stage_last =
          static_cast<std::uint32_t>(checked_int(key, "stage_last", value, -1, kMaxU32 - 1));
      return;
    case QUORVANE_OPT_COLOUR_SCALE:
      options_.colour_scale = static_cast<tindrel::ColourScale>(checked_int(
          key, "colour_scale", value, QUORVANE_SCALE_FRAME, QUORVANE_SCALE_ZERO_CENTRE));
      return;
    case QUORVANE_OPT_RANGE_LO:
      options_.range_lo = value;
      return;
    case QUORVANE_OPT_RANGE_HI:
      options_.range_hi = value;
      return;
    case QUORVANE_OPT_EXPLAIN:
      explain_ = value != 0;
      return;
    case QUORVANE_OPT_RECORD_WINDOWS:
      record_windows_ = value != 0;
      return;
    case QUORVANE_OPT_SCALE_FACTOR:
      QV_FAIL("option " << key
                        << " (scale_factor) takes a double: use quorvane_context_set_double");
  }
  QV_FAIL("unknown option key " << key);
}

void ScanContext::set_double(int key, double value) {
  if (key == QUORVANE_OPT_SCALE_FACTOR) {
    QV_CHECK_MSG(std::isfinite(value) && value > 1.0, "option "
                                                          << key << " (scale_factor): " << value
                                                          << " is not a finite number above 1");
    options_.scale_factor = value;
    return;
  }
  QV_FAIL("option key " << key << " is not a floating-point option");
}

std::int64_t ScanContext::get_int(int key) const {
  switch (key) {
    case QUORVANE_OPT_MIN_FACE_FACTOR:
      return options_.min_face_factor;
    case QUORVANE_OPT_PALETTE:
      return static_cast<std::int64_t>(palette_);
    case QUORVANE_OPT_DEBUG_DUMP:
      return debug_ ? 1 : 0;
    case QUORVANE_OPT_THREADS:
      return threads_;
    case QUORVANE_OPT_MODE:
      return static_cast<std::int64_t>(options_.mode);
    case QUORVANE_OPT_MIN_SIZE:
      return options_.min_size;
    case QUORVANE_OPT_VIEW:
      return static_cast<std::int64_t>(options_.view);
    case QUORVANE_OPT_STAGE_FIRST:
      return options_.stage_first;
    case QUORVANE_OPT_STAGE_LAST:
      return options_.stage_last == kMaxU32 ? -1 : std::int64_t{options_.stage_last};
    case QUORVANE_OPT_COLOUR_SCALE:
      return static_cast<std::int64_t>(options_.colour_scale);
    case QUORVANE_OPT_RANGE_LO:
      return options_.range_lo;
    case QUORVANE_OPT_RANGE_HI:
      return options_.range_hi;
    case QUORVANE_OPT_EXPLAIN:
      return explain_ ? 1 : 0;
    case QUORVANE_OPT_RECORD_WINDOWS:
      return record_windows_ ? 1 : 0;
    case QUORVANE_OPT_SCALE_FACTOR:
      QV_FAIL("option " << key << " (scale_factor) is a double: use quorvane_context_get_double");
  }
  QV_FAIL("unknown option key " << key);
}

double ScanContext::get_double(int key) const {
  QV_CHECK_MSG(key == QUORVANE_OPT_SCALE_FACTOR,
               "option key " << key << " is not a floating-point option");
  return options_.scale_factor;
}

// Options that are only wrong together, checked when a frame comes rather than when either is
// set, so that they may be set in any order. The range is checked whatever the colour scale:
// it is a contract of the two options, not of the scale that uses them.
void ScanContext::check_options() const {
  QV_CHECK_MSG(options_.stage_first <= options_.stage_last,
               "stage_first " << options_.stage_first << " is after stage_last "
                              << options_.stage_last);
  QV_CHECK_MSG(options_.range_lo < options_.range_hi,
               "range_lo " << options_.range_lo << " is not below range_hi " << options_.range_hi
                           << ": a fixed colour range needs LO < HI");
}

common::TaskRunner& ScanContext::runner() {
  const unsigned want = resolved_threads(threads_);
  if (want == 1) return serial_;
  if (!pool_ || pool_->concurrency() != want) {
    pool_.reset();
    pool_ = std::make_unique<common::ThreadPool>(want);
  }
  return *pool_;
}

const heatmap::Heatmap& ScanContext::heatmap() {
  if (!heatmap_ || heatmap_palette_ != palette_) {
    heatmap_.emplace(palette_);
    heatmap_palette_ = palette_;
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
  if (debug_) {
    std::vector<std::uint8_t> rgb;
    common::resize_checked(rgb, std::uint64_t{3} * frame.width * frame.height, __FILE__, __LINE__);
    copy_as_rgb(frame, rgb);
    dump_debug_frame(frame.width, frame.height, rgb);
  }
  engine_.scan(frame, options_, workers);
  // Before the picture is coloured: the output may be the input's memory.
  if (explain_ || record_windows_) keep_for_explaining(frame, workers);
  has_result_ = true;
  if (picture) {
    const common::Stopwatch colouring;
    colour_picture(engine_.indices(), *picture, pixel_table(heatmap().lut(), picture->format),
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
  const bool detector = options_.mode == tindrel::ScanMode::Detector;
  trace_frame_.mode = detector ? tindrel::TraceMode::Detector : tindrel::TraceMode::Heatmap;
  trace_frame_.grey = detector ? tindrel::detector_grey(frame) : tindrel::heatmap_grey(frame);
  trace_frame_.levels = engine_.result().levels;
  auto tracer = std::make_unique<tindrel::WindowTracer>(classifier_, trace_frame_);
  if (record_windows_) records_ = tracer->records(workers);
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
