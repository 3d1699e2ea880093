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

ScanContext::ScanContext(const tindrel::HaarClassifier& classifier) : engine_(classifier) {}

ScanContext::~ScanContext() = default;

void ScanContext::set_int(int key, std::int64_t value) {
  set_int_option(options_, key, value);
  // Threads of the old count stop now rather than idle until the next frame.
  if (key == QUORVANE_OPT_THREADS && pool_ &&
      pool_->concurrency() != resolved_threads(options_.threads))
    pool_.reset();
}

void ScanContext::set_double(int key, double value) { set_double_option(options_, key, value); }

std::int64_t ScanContext::get_int(int key) const { return get_int_option(options_, key); }

double ScanContext::get_double(int key) const { return get_double_option(options_, key); }

OptionRange ScanContext::option_range(int key) const { return int_option_range(key); }

// Options that are only wrong together, checked when a frame comes rather than when either is
// set, so that they may be set in any order. (The engine checks the fixed colour range.)
void ScanContext::check_options() const {
  QV_CHECK_MSG(options_.scan.stage_first <= options_.scan.stage_last,
               "stage_first " << options_.scan.stage_first << " is after stage_last "
                              << options_.scan.stage_last);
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

std::size_t ScanContext::memory_bytes() const noexcept { return engine_.memory_bytes(); }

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

QUORVANE_API size_t quorvane_context_memory(const QuorvaneScanContext* ctx) {
  return guarded<size_t>(0, [&] { return context_of(ctx).memory_bytes(); });
}

}  // extern "C"
