// The scan-context exports: thin translators from the C structures to a ScanContext and back.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cascade_view/explain_picture.h"
#include "common/check.h"
#include "lib/boundary.h"
#include "lib/classifier_handle.h"
#include "lib/image_view.h"
#include "lib/scan_context.h"
#include "quorvane/quorvane.h"
#include "tindrel/group_rectangles.h"

// The C handle is the context itself.
struct QuorvaneScanContext : quorvane::lib::ScanContext {
  using ScanContext::ScanContext;
};

namespace {

using quorvane::lib::guarded;
using quorvane::lib::guarded_void;
using quorvane::tindrel::ScanResult;

// For the exports that may change the context. The const overload below serves those that only
// read it, and both refuse NULL before anything is dereferenced.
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
  // Any dimension may be left out by passing NULL. Both are reported as 0 for an array without
  // cells, even if one of them is not 0 in the array itself.
  if (width != nullptr) *width = cells.empty() ? 0 : cells.cols();
  if (height != nullptr) *height = cells.empty() ? 0 : cells.rows();
  // The pointer leads into storage that the context's result owns, so the caller must neither free
  // it nor use it after the context is gone.
  return cells.empty() ? nullptr : cells.data();
}

// Unlike copy_some, it hands back a length, which the exports return as their own result.
template <class Out, class In, class Convert>
size_t copy_out(const std::vector<In>& items, Out* out, size_t capacity, Convert convert) {
  QV_CHECK_MSG(out != nullptr || capacity == 0,
               "the output array is NULL with a capacity of " << capacity);
  const size_t n = std::min(items.size(), capacity);
  for (size_t i = 0; i < n; ++i) out[i] = convert(items[i]);
  // The full length, not the number written: 12 detections with a capacity of 5 write 5 boxes and
  // return 12. A first call with NULL and 0 therefore gives the size to allocate.
  return items.size();
}

QuorvaneBox to_box(const quorvane::tindrel::Box& b) { return {b.x, b.y, b.width, b.height}; }

quorvane::tindrel::Box from_box(const QuorvaneBox& b) { return {b.x, b.y, b.width, b.height}; }

// Members are filled by position, so a change in the order of QuorvaneWindow's fields has to be
// repeated here. The last 0 takes nothing from the record.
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

// Returns a context that the caller owns and must give back to quorvane_context_free, or NULL on
// failure.
QUORVANE_API QuorvaneScanContext* quorvane_context_new(const HaarClassifier* haar) {
  return guarded<QuorvaneScanContext*>(nullptr, [&] {
    QV_CHECK_MSG(haar != nullptr, "the classifier is NULL");
    // The unique_ptr holds the context until construction has finished; release then hands it to
    // the caller without destroying it.
    return std::make_unique<QuorvaneScanContext>(haar->model).release();
  });
}

QUORVANE_API void quorvane_context_free(QuorvaneScanContext* ctx) {
  // Taking ownership is the whole deletion: the context is destroyed when the lambda ends. NULL is
  // accepted, since an empty unique_ptr deletes nothing.
  guarded_void([&] { std::unique_ptr<QuorvaneScanContext> owned(ctx); });
}

QUORVANE_API int quorvane_context_set_int(QuorvaneScanContext* ctx, int key, int64_t value) {
  // The comma runs the setter first and then yields 0, the success status. A refused key or value
  // leaves through the failure path before the 0 is reached.
  return guarded(-1, [&] { return context_of(ctx).set_int(key, value), 0; });
}

QUORVANE_API int quorvane_context_set_double(QuorvaneScanContext* ctx, int key, double value) {
  return guarded(-1, [&] { return context_of(ctx).set_double(key, value), 0; });
}

// When the key is refused nothing is stored, so the caller's variable keeps its earlier content.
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

// Either end may be skipped with NULL. The key is looked up before the pointers are tested, so a
// call with two NULLs still tells whether the key is an integer option.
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

// NULL stands for failure as well as for an empty result. The two differ in the dimensions: an
// empty result sets them to 0, while a NULL context leaves them untouched.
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
    // The array queries treat a missing result as empty, but here that would look like a scan with
    // zero accepted and zero rejected windows, so it is a failure instead.
    QV_CHECK_MSG(r != nullptr,
                 "the context has no results: no scan has succeeded since it was "
                 "made or since its last failed scan");
    if (accepted != nullptr) *accepted = r->counts.accepted;
    if (rejected != nullptr) *rejected = r->counts.rejected;
    return 0;
  });
}

// A return of 0 can mean failure or no levels, as in the other exports here that return a length.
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

// These are the boxes as the scan stored them, before grouping; quorvane_context_grouped starts
// from the same list.
QUORVANE_API size_t quorvane_context_detections(const QuorvaneScanContext* ctx, QuorvaneBox* out,
                                                size_t capacity) {
  return guarded<size_t>(
      0, [&] { return copy_out(results_of(ctx).detections, out, capacity, to_box); });
}

// Groups the stored detections on each call and leaves them as they are, so several settings can
// be tried after a single scan.
QUORVANE_API size_t quorvane_context_grouped(const QuorvaneScanContext* ctx, int32_t min_neighbours,
                                             double eps, QuorvaneBox* out, size_t capacity) {
  return guarded<size_t>(0, [&] {
    const ScanResult& r = results_of(ctx);
    QV_CHECK_MSG(min_neighbours >= 0, "min_neighbours " << min_neighbours << " is negative");
    // Infinity would pass the comparison with 0, so it takes the isfinite test to stop it. NaN
    // fails both.
    QV_CHECK_MSG(std::isfinite(eps) && eps >= 0.0, "eps " << eps
                                                          << " is not a finite number "
                                                             "of at least 0");
    return copy_out(quorvane::tindrel::group_rectangles(r.detections, min_neighbours, eps), out,
                    capacity, to_box);
  });
}

// Fills up to three parallel arrays in which entry i describes the same box. All of them share one
// capacity, so each array that is passed must have room for that many entries.
QUORVANE_API size_t quorvane_context_confidences(const QuorvaneScanContext* ctx,
                                                 int32_t min_neighbours, double eps,
                                                 QuorvaneBox* boxes, int32_t* levels,
                                                 double* weights, size_t capacity) {
  return guarded<size_t>(0, [&] {
    using quorvane::tindrel::Confidence;
    const auto c = context_of(ctx).confidences(min_neighbours, eps);
    const size_t n = std::min(c.size(), capacity);
    for (size_t i = 0; i < n; ++i) {
      // NULL means that this array is not wanted, which is why there is no check of pointers
      // against the capacity.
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
      // Filtering comes before counting, so n is the number of windows deep enough, whether or not
      // they fit. For depths 3, 9, 12 and 15 with min_depth 9 and a capacity of 2, the windows at
      // 9 and 12 are written and 3 is returned.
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

// Traces one box and spreads the result over a summary and three optional arrays. A capacity of 0
// leaves out an array, and the counts in the summary give the size for a second call.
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
    // All three arrays are checked before the trace is computed, so a bad pointer cannot leave
    // some of them filled.
    QV_CHECK_MSG((stages != nullptr || stage_capacity == 0) &&
                     (nodes != nullptr || node_capacity == 0) &&
                     (rects != nullptr || rect_capacity == 0),
                 "an output array is NULL with a capacity above 0");
    const quorvane::tindrel::WindowTrace t = context_of(ctx).trace(from_box(box));
    copy_some(t.stages, stages, stage_capacity, [](const quorvane::tindrel::TraceStage& s) {
      // first_node and node_count are copied unchanged and not adjusted to node_capacity, so with
      // a short node array they can refer to entries that were not written.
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
    // Clearing the summary would lose the size set by the caller, so it is saved and restored
    // around that step.
    const uint32_t size = trace->struct_size;
    *trace = QuorvaneTrace{};
    trace->struct_size = size;
    trace->level = t.level;
    trace->window_size = t.window_size;
    trace->scale = t.scale;
    trace->window = to_window(t.record);
    trace->exact = t.exact ? 1 : 0;
    trace->norm = t.norm;
    // A negative stage means that the record has no stage to compare with, so the margin is 0.
    // Otherwise its sign shows the side of the threshold: a sum of 4.5 against 5.0 gives -0.5.
    trace->margin = t.record.stage < 0 ? 0.0 : t.record.sum - t.record.threshold;
    // The counts are those of the whole trace, not of what was copied, so a caller can compare
    // them with the capacities.
    trace->stage_count = static_cast<uint32_t>(t.stages.size());
    trace->node_count = static_cast<uint32_t>(t.nodes.size());
    trace->rect_count = static_cast<uint32_t>(t.rects.size());
    return 0;
  });
}

// Takes a context that is not const, unlike the other queries, so it should not be treated as a
// pure read.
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
      // The overlaps are optional, but an array passed for them needs the same capacity as the
      // windows.
      if (iou != nullptr) iou[i] = found[i].iou;
    }
    return found.size();
  });
}

QUORVANE_API int quorvane_context_explain_picture(const QuorvaneScanContext* ctx, QuorvaneBox box,
                                                  int32_t stage, uint8_t* rgb, size_t length,
                                                  uint32_t* width, uint32_t* height) {
  return guarded(-1, [&] {
    // Both are required because they are the only way to learn the size of the page.
    QV_CHECK_MSG(width != nullptr && height != nullptr, "the width or height pointer is NULL");
    QV_CHECK_MSG(rgb != nullptr || length == 0, "the picture is NULL with a length of " << length);
    const quorvane::common::RgbImage page = context_of(ctx).explain_picture(from_box(box), stage);
    const size_t need = page.sample_count();
    // A length of 0 asks for the size alone, though the page is still drawn in full to find it.
    // Any other length must hold the whole page, 60000 bytes for 200 x 100 in RGB; a shorter
    // buffer fails with nothing written.
    QV_CHECK_MSG(length == 0 || length >= need,
                 "the picture needs " << need << " bytes, the buffer has " << length);
    if (length != 0) std::copy(page.samples().begin(), page.samples().end(), rgb);
    *width = page.width();
    *height = page.height();
    return 0;
  });
}

// Draws into the caller's pixels in place and needs no context. There is no length parameter, so
// the buffer must really hold a picture of width x height.
QUORVANE_API int quorvane_draw_windows(uint8_t* rgb, uint32_t width, uint32_t height,
                                       const QuorvaneWindow* windows, size_t count,
                                       int32_t min_depth, int32_t max_depth) {
  return guarded(-1, [&] {
    QV_CHECK_MSG(rgb != nullptr, "the picture is NULL");
    QV_CHECK_MSG(windows != nullptr || count == 0, "the windows are NULL with a count of " << count);
    // Equal bounds are allowed and select a single depth.
    QV_CHECK_MSG(min_depth <= max_depth, "min_depth " << min_depth << " is above max_depth "
                                                      << max_depth);
    // Only the box, depth and verdict are carried over; the other fields of each record keep their
    // initial values.
    std::vector<quorvane::tindrel::WindowRecord> w(count);
    for (size_t i = 0; i < count; ++i) {
      const QuorvaneWindow& q = windows[i];
      w[i].box = from_box(q.box);
      w[i].depth = q.depth;
      // Every verdict other than accepted becomes 0, so an unexpected number from the caller does
      // not reach the enum.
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
