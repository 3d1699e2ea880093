// The per-window evaluation behind explanations. Each mode's arithmetic is written out plainly
// over its own images, in the order its scan evaluates:
// - heatmap: the Catmull-Rom resized level, its inclusive integral image without a border,
//   feature values Σ weight · sum in doubles compared unchanged with the threshold (a value at
//   or above it, or NaN, takes leaf 1), stage sums in doubles, a stage rejecting when its sum
//   is below its threshold;
// - detector: OpenCV's grey, the bilinear level, the window's variance normalisation on its
//   inner rectangle, features Σ f32(weight) · f32(sum) in floats times the factor, tree nodes
//   going left below f32(threshold), f32 leaves added in a double, a stage rejecting below
//   f32(threshold) − 1e-5; positions on the level's step grid, the next one skipped after a
//   window the first stage rejects, rows in the stripes the detector visits.
// The tests hold both against the scans' own detections and depth on every window.
#include "tindrel/window_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "common/array2d.h"
#include "common/check.h"
#include "common/resize.h"
#include "tindrel/detector_image.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

// Replays a cascade on single window positions so that a verdict can be explained node by node. A
// WindowTracer's Impl checks the cascade once and derives a position grid for each scanned level;
// queries then build a level's images and run the heatmap or detector arithmetic on them. With a
// WindowTrace to fill, the window code also records nodes, rectangles and stages; without one it
// returns just the record. Box queries first map the box to a level and grid position, while bulk
// queries spread the levels over a task runner and join the results in scan order.
constexpr float kStageEpsilon = 1e-5f;

// In the default rounding mode ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// frame_px rounds ties away from zero instead (2.5 gives 3), so the two can't be swapped without
// moving boxes.
std::uint32_t round_f32(float v) { return static_cast<std::uint32_t>(std::nearbyint(v)); }

// Values at or above the largest 32-bit integer are clamped to it before the cast, which would
// otherwise be undefined for them.
std::int32_t frame_px(double v) {
  const double r = std::round(v);
  return r >= 2147483647.0 ? std::int32_t{2147483647} : static_cast<std::int32_t>(r);
}

// The images one level is evaluated on.
struct LevelImages {
  // images() fills just one of the two members, chosen by the trace mode; the other stays empty.
  common::Array2D<std::uint32_t> ii;  // heatmap: inclusive, no border
  detector::Integrals di;              // detector: zero first row and column
};

// A level's positions as its scan visits them.
struct LevelGrid {
  // A grid left at x_end = y_end = 0 means the level has no window; record collection and level
  // lookups test for that before they use the level.
  std::uint32_t step = 1;
  std::uint32_t x_end = 0, y_end = 0;  // positions below these
  float factor32 = 1.0f;
  std::uint32_t win_w = 0, win_h = 0;  // detector window in frame pixels
};

}  // namespace

common::GreyImage heatmap_grey(const common::FrameView& frame) {
  common::GreyImage g(frame.width, frame.height);
  // An empty frame has no samples to write, so it yields an empty image without a conversion call.
  if (frame.width != 0 && frame.height != 0) common::grey_rows(frame, 0, frame.height, g.samples().data());
  return g;
}

common::GreyImage detector_grey(const common::FrameView& frame) {
  return detector::grey_from_frame(frame);
}

// The far edges are added in 64 bits, so a box near the 32-bit limit can't overflow. Two 10 x 10
// boxes shifted by 5 columns share 50 of 150 pixels and give 1/3; boxes that merely touch give 0.
double intersection_over_union(const Box& a, const Box& b) noexcept {
  const std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int64_t x1 = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t y1 = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (x1 <= x0 || y1 <= y0) return 0.0;
  const double inter = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
  const double uni = static_cast<double>(a.width) * a.height +
                     static_cast<double>(b.width) * b.height - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

// Impl keeps references to the cascade and the frame, not copies, so both must outlive the tracer.
struct WindowTracer::Impl {
  Impl(const HaarClassifier& cascade, const TraceFrame& frame) : c(cascade), f(frame) {
    const bool det = f.mode == TraceMode::Detector;
    // Node lists are validated here for the detector alone. The heatmap evaluates a weak
    // classifier's own feature and takes nothing from its nodes but an index to report, so an
    // unusable node list doesn't stop it.
    for (const auto& stage : c.stages)
      for (const auto& w : stage.weak_classifiers) {
        if (det) {
          QV_CHECK_MSG(w.nodes_error.empty(), w.nodes_error);
          if (w.nodes.empty()) {
            any_tilted = any_tilted || w.feature.tilted_in_file;
          } else {
            for (const auto& n : w.nodes) {
              QV_CHECK_MSG(n.feature_index < c.features.size(),
                           "feature index " << n.feature_index << " is past the pool");
              const auto fi = static_cast<std::size_t>(n.feature_index);  // checked above
              any_tilted = any_tilted || c.features[fi].tilted_in_file;
            }
          }
        }
      }
    grids.reserve(f.levels.size());
    for (const LevelInfo& l : f.levels) grids.push_back(grid_of(l));
  }

  const HaarClassifier& c;
  const TraceFrame& f;
  // Set when a feature the detector may evaluate is tilted; integrals() receives it, and the
  // tilted table is read only for such features.
  bool any_tilted = false;
  // Parallel to f.levels: grids[i] belongs to level i, including levels without windows.
  std::vector<LevelGrid> grids;

  bool detector() const { return f.mode == TraceMode::Detector; }

  // For the heatmap just the position ranges are set: step stays 1, factor32 stays 1, and the
  // detector's window size stays 0 and goes unused.
  LevelGrid grid_of(const LevelInfo& l) const {
    LevelGrid g;
    const std::uint32_t cw = c.width, ch = c.height;
    if (!detector()) {
      const WindowGeometry geo = window_geometry(c, l.window_size, f.grey.width(), f.grey.height());
      g.x_end = geo.x_range;
      g.y_end = geo.y_range;
      return g;
    }
    g.factor32 = static_cast<float>(l.scale);
    g.win_w = static_cast<std::uint32_t>(l.window_size);
    g.win_h = round_f32(static_cast<float>(ch) * g.factor32);
    // Below a scale of 2 every second position is visited in both directions, from 2 on every one.
    g.step = l.scale >= 2.0 ? 1 : 2;
    // Returning here keeps both ranges at 0, and the unsigned subtractions below can't wrap.
    if (l.resized_width < cw || l.resized_height < ch) return g;
    // Rows in as many stripes as the first level is 32-column blocks wide; stripes that fall
    // short of the level leave its last rows out.
    const std::uint32_t first_w =
        std::max(f.levels[0].resized_width + 1, std::uint32_t{cw}) - cw;
    // With a first level 100 columns wide and a cascade width of 20, first_w is 81 and (81 + 31) /
    // 32 gives 3 stripes. The count comes from level 0 for every level, so the order of f.levels
    // matters.
    const std::uint32_t stripes = std::max((first_w + 31) / 32, 1u);
    g.x_end = l.resized_width + 1 - cw;
    const std::uint32_t rows = l.resized_height + 1 - ch;
    // The stripe height is rounded up in steps, then turned back into rows. With 31 rows, step 2
    // and 3 stripes: 31 / 2 = 15, (15 + 2) / 3 = 5, so a stripe is 10 rows and y_end is 30; row 30
    // is never visited.
    const std::uint32_t stripe = std::max((rows / g.step + stripes - 1) / stripes, 1u) * g.step;
    // The product is formed in 64 bits and then cut to the rows that exist, since rounding up can
    // overshoot the level.
    g.y_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{stripes} * stripe, rows));
    return g;
  }

  // Each call resizes the frame and sums it again; nothing is cached here, so callers that
  // evaluate many windows keep the result.
  LevelImages images(std::uint32_t level) const {
    const LevelInfo& l = f.levels.at(level);
    LevelImages im;
    if (detector()) {
      const common::GreyImage small =
          detector::resize_linear(f.grey, l.resized_width, l.resized_height);
      im.di = detector::integrals(small, any_tilted);
    } else {
      im.ii = HaarClassifier::integral_image(
          common::resize_catmull_rom(f.grey, l.resized_width, l.resized_height));
    }
    return im;
  }

  // Heatmap boxes scale position and size in doubles, so their size is the same at every position.
  // Detector boxes use the float factor and are cut at the frame's edge: a 24-pixel window
  // starting at column 78 of a 100-column frame is 22 wide.
  Box box_of(std::uint32_t level, std::uint32_t x, std::uint32_t y) const {
    const LevelInfo& l = f.levels[level];
    if (!detector()) {
      const double s = l.scale;
      return {frame_px(x * s), frame_px(y * s), frame_px(c.width * s), frame_px(c.height * s)};
    }
    const LevelGrid& g = grids[level];
    const std::uint32_t bx = round_f32(static_cast<float>(x) * g.factor32);
    const std::uint32_t by = round_f32(static_cast<float>(y) * g.factor32);
    return {static_cast<std::int32_t>(bx), static_cast<std::int32_t>(by),
            static_cast<std::int32_t>(std::min(g.win_w, f.grey.width() - bx)),
            static_cast<std::int32_t>(std::min(g.win_h, f.grey.height() - by))};
  }

  // The heatmap scan's window: raw sums, stage after stage until one rejects.
  WindowRecord heatmap_window(const LevelImages& im, std::uint32_t x, std::uint32_t y,
                              WindowTrace* t) const {
    // The verdict is written only on acceptance; a rejecting stage returns with the value
    // WindowRecord starts with.
    WindowRecord r;
    r.x = x;
    r.y = y;
    const auto& I = im.ii;
    for (std::size_t si = 0; si < c.stages.size(); ++si) {
      const HaarClassifierStage& stage = c.stages[si];
      TraceStage ts;
      if (t) ts.first_node = static_cast<std::uint32_t>(t->nodes.size());
      double sum = 0.0;
      for (std::size_t wi = 0; wi < stage.weak_classifiers.size(); ++wi) {
        const HaarClassifierStageClassifier& w = stage.weak_classifiers[wi];
        double value = 0.0;
        for (const HaarClassifierFeatureRect& rect : w.feature.rects) {
          const std::uint32_t x1 = x + rect.tl_x, y1 = y + rect.tl_y;
          const std::uint32_t x2 = x1 + rect.width, y2 = y1 + rect.height;
          // The table includes its own row and column, so the sum covers columns x1 + 1 to x2 and
          // rows y1 + 1 to y2: x1 = 2 with width 3 takes columns 3, 4 and 5. Unsigned wrap-around
          // in the partial results cancels out as long as the true sum fits 32 bits.
          const std::uint32_t s = I.at(y1, x1) + I.at(y2, x2) - I.at(y1, x2) - I.at(y2, x1);
          value += static_cast<double>(rect.weight) * static_cast<double>(s);
        }
        const bool fired = !(value < w.threshold);
        // Only the leaf this window needs must exist, so a classifier with a single leaf value
        // fails just on windows where it fires.
        QV_CHECK_MSG(w.leaf_values.size() > (fired ? 1u : 0u),
                     "stage " << si << ", weak classifier " << wi << " lacks leaf "
                              << (fired ? 1 : 0));
        const double leaf = w.leaf_values[fired ? 1 : 0];
        sum += leaf;
        if (t) {
          TraceNode n;
          n.stage = static_cast<std::uint32_t>(si);
          n.weak = static_cast<std::uint32_t>(wi);
          // The index is for the report only; the value above came from w.feature. It is -1 when
          // the classifier has no node list.
          n.feature = w.nodes.empty() ? -1 : static_cast<std::int64_t>(w.nodes[0].feature_index);
          n.value = value;
          n.threshold = w.threshold;
          n.fired = fired;
          n.leaf_taken = true;
          n.leaf = leaf;
          add_rects(*t, n, w.feature);
          t->nodes.push_back(n);
        }
      }
      const bool passed = !(sum < stage.treshold);
      // Overwritten at each stage, so the record ends up describing the last stage run. A window
      // rejected at index 2 has stage 2 and depth 3; one accepted by 20 stages has stage 19 and
      // depth 20.
      r.stage = static_cast<std::int32_t>(si);
      r.sum = sum;
      r.threshold = stage.treshold;
      r.depth = static_cast<std::int32_t>(si + 1);
      if (t) {
        ts.sum = sum;
        ts.threshold = stage.treshold;
        ts.passed = passed;
        ts.node_count = static_cast<std::uint32_t>(t->nodes.size()) - ts.first_node;
        t->stages.push_back(ts);
      }
      if (!passed) return r;
    }
    r.verdict = Verdict::Accepted;
    return r;
  }

  // For tables with a zero first row and column: the sum covers exactly columns x to x + w - 1 and
  // rows y to y + h - 1, without the one-pixel offset of the heatmap's table.
  static std::uint32_t rect_sum(const common::Array2D<std::uint32_t>& t, std::uint32_t x,
                                std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return t.at(y, x) - t.at(y, x + w) - t.at(y + h, x) + t.at(y + h, x + w);
  }

  // The detector scan's window: normalisation, then the trees stage by stage.
  WindowRecord detector_window(const LevelImages& im, std::uint32_t x, std::uint32_t y,
                               WindowTrace* t) const {
    WindowRecord r;
    r.x = x;
    r.y = y;
    const std::uint32_t cw = c.width, ch = c.height;
    // The normalisation leaves out a one-pixel border: a 24 x 24 window is measured over 22 x 22 =
    // 484 pixels.
    const std::uint32_t A = (cw - 2) * (ch - 2);
    const std::uint32_t S = rect_sum(im.di.sum, x + 1, y + 1, cw - 2, ch - 2);
    const std::uint32_t Q = rect_sum(im.di.squares, x + 1, y + 1, cw - 2, ch - 2);
    const detector::WindowNorm wn = detector::window_norm(A, S, Q);
    // Stored before the contrast test so that a trace shows the factor even for a window that ends
    // there.
    if (t) t->norm = wn.factor;
    // No stage has run at this point, so the record names none, and skips_next() doesn't treat the
    // window as a first-stage rejection: the next position is still evaluated.
    if (wn.low_contrast) {
      r.verdict = Verdict::LowContrast;
      return r;
    }
    const float norm = wn.factor;
    for (std::size_t si = 0; si < c.stages.size(); ++si) {
      const HaarClassifierStage& stage = c.stages[si];
      // The slack lets a sum just under the cascade's threshold pass. Records and traces carry
      // this lowered threshold, so margins computed from them match the decision.
      const float threshold = static_cast<float>(stage.treshold) - kStageEpsilon;
      TraceStage ts;
      if (t) ts.first_node = static_cast<std::uint32_t>(t->nodes.size());
      double sum = 0.0;
      for (std::size_t wi = 0; wi < stage.weak_classifiers.size(); ++wi) {
        const HaarClassifierStageClassifier& w = stage.weak_classifiers[wi];
        // Without a node list the weak classifier is the single split it describes.
        const bool own = w.nodes.empty();
        const std::size_t n_nodes = own ? 1 : w.nodes.size();
        std::int32_t idx = 0;
        // Walks the tree from node 0. A link above 0 is the next node, a link of 0 or less is the
        // leaf at its negated value: 3 goes to node 3, -2 ends at leaf 2. The root is never a
        // link's target, which leaves 0 free to mean leaf 0.
        do {
          const auto ni = static_cast<std::size_t>(idx);
          // Links come from the cascade and aren't checked when the tracer is built, so each one
          // is tested before it is used as an index.
          QV_CHECK_MSG(ni < n_nodes, "stage " << si << ", weak classifier " << wi
                                              << ": no node " << ni);
          // The stand-alone split gets the links 0 and -1, leading to leaves 0 and 1, so the loop
          // ends after one pass. Its feature is w.feature, and the node's feature index goes
          // unread.
          const HaarClassifierTreeNode node =
              own ? HaarClassifierTreeNode{0, -1, 0, w.threshold} : w.nodes[ni];
          const HaarClassifierFeature& feature =
              own ? w.feature : c.features.at(static_cast<std::size_t>(node.feature_index));
          const common::Array2D<std::uint32_t>& ii =
              feature.tilted_in_file ? im.di.tilted : im.di.sum;
          float v = 0.0f;
          for (const HaarClassifierFeatureRect& rect : feature.rects) {
            const std::uint32_t rx = x + rect.tl_x, ry = y + rect.tl_y;
            const std::uint32_t rw = rect.width, rh = rect.height;
            // A tilted rectangle runs down-left by its height and down-right by its width from its
            // top corner. With width 3 and height 2 the four reads are at (ry, rx), (ry + 2, rx -
            // 2), (ry + 3, rx + 3) and (ry + 5, rx + 1), row first.
            const std::uint32_t s =
                feature.tilted_in_file
                    ? ii.at(ry, rx) - ii.at(ry + rh, rx - rh) - ii.at(ry + rw, rx + rw) +
                          ii.at(ry + rw + rh, rx + rw - rh)
                    : ii.at(ry, rx) - ii.at(ry, rx + rw) - ii.at(ry + rh, rx) +
                          ii.at(ry + rh, rx + rw);
            // Every product and partial sum is rounded to a float. Summing in doubles or in
            // another rectangle order could change the last bits and send a close node the other
            // way.
            v = v + static_cast<float>(rect.weight) * static_cast<float>(static_cast<std::int32_t>(s));
          }
          const float value = v * norm;
          const float node_threshold = static_cast<float>(node.threshold);
          const bool fired = !(value < node_threshold);
          idx = fired ? node.right : node.left;
          // Declared outside the test because the leaf branch below completes it; it is appended
          // only once that is settled.
          TraceNode tn;
          if (t) {
            tn.stage = static_cast<std::uint32_t>(si);
            tn.weak = static_cast<std::uint32_t>(wi);
            tn.node = static_cast<std::uint32_t>(ni);
            tn.feature = own ? -1 : static_cast<std::int64_t>(node.feature_index);
            tn.value = value;
            tn.threshold = node_threshold;
            tn.fired = fired;
            tn.tilted = feature.tilted_in_file;
            add_rects(*t, tn, feature);
          }
          if (idx <= 0) {
            // Widened before the negation, since the lowest 32-bit value has no positive
            // counterpart.
            const auto leaf_at = static_cast<std::size_t>(-static_cast<std::int64_t>(idx));
            QV_CHECK_MSG(leaf_at < w.leaf_values.size(),
                         "stage " << si << ", weak classifier " << wi << " lacks leaf " << leaf_at);
            // The leaf is narrowed to a float first and only the running sum is a double, so the
            // order of the two conversions affects the stage sum.
            const float leaf = static_cast<float>(w.leaf_values[leaf_at]);
            sum += leaf;
            if (t) {
              tn.leaf_taken = true;
              tn.leaf = leaf;
            }
          }
          if (t) t->nodes.push_back(tn);
        } while (idx > 0);
      }
      const bool passed = !(sum < threshold);
      r.stage = static_cast<std::int32_t>(si);
      r.sum = sum;
      r.threshold = threshold;
      r.depth = static_cast<std::int32_t>(si + 1);
      if (t) {
        ts.sum = sum;
        ts.threshold = threshold;
        ts.passed = passed;
        ts.node_count = static_cast<std::uint32_t>(t->nodes.size()) - ts.first_node;
        t->stages.push_back(ts);
      }
      if (!passed) return r;
    }
    r.verdict = Verdict::Accepted;
    return r;
  }

  // The node stores a start and a count into the trace's shared rectangle list. Indices stay valid
  // when that list grows, which pointers would not.
  static void add_rects(WindowTrace& t, TraceNode& n, const HaarClassifierFeature& feature) {
    n.first_rect = static_cast<std::uint32_t>(t.rects.size());
    n.rect_count = static_cast<std::uint32_t>(feature.rects.size());
    for (const HaarClassifierFeatureRect& r : feature.rects)
      t.rects.push_back({r.tl_x, r.tl_y, r.width, r.height, r.weight});
  }

  // Common entry for both modes: adds the level and the frame box, which the two evaluators don't
  // know. A null t gives the same record without the trace.
  WindowRecord window(const LevelImages& im, std::uint32_t level, std::uint32_t x,
                      std::uint32_t y, WindowTrace* t) const {
    WindowRecord r = detector() ? detector_window(im, x, y, t) : heatmap_window(im, x, y, t);
    r.level = level;
    r.box = box_of(level, x, y);
    // A cascade without stages accepts every window without a stage to name.
    if (c.stages.empty() && r.verdict == Verdict::Accepted) r.depth = 0;
    return r;
  }

  // The detector skips the position after one that the first stage rejects.
  bool skips_next(const WindowRecord& r) const {
    // A rejection at depth 1 is one by the first stage; low-contrast windows have another verdict
    // and don't skip.
    return detector() && r.verdict == Verdict::Rejected && r.depth == 1;
  }

  // Every evaluated window of rows (heatmap: columns) [a, b) of a level, in scan order.
  void windows_of(const LevelImages& im, std::uint32_t level, std::uint32_t a, std::uint32_t b,
                  std::vector<WindowRecord>& out, std::uint64_t& skipped) const {
    const LevelGrid& g = grids[level];
    if (!detector()) {
      // The heatmap's outer loop runs over columns, so a and b are columns here and rows in the
      // detector branch below.
      for (std::uint32_t x = a; x < b; ++x)
        for (std::uint32_t y = 0; y < g.y_end; ++y) out.push_back(window(im, level, x, y, nullptr));
      return;
    }
    for (std::uint32_t y = a; y < b; y += g.step)
      for (std::uint32_t x = 0; x < g.x_end; x += g.step) {
        out.push_back(window(im, level, x, y, nullptr));
        // This step comes on top of the loop's own. With step 2, a first-stage rejection at x = 4
        // moves x to 6, counts 6 as skipped, and the loop goes on at 8. Nothing is counted when 6
        // is already past the row.
        if (skips_next(out.back())) {
          x += g.step;
          if (x < g.x_end) ++skipped;
        }
      }
  }

  // The outer range of a level's scan order: columns (heatmap) or position rows (detector).
  std::uint32_t outer_end(std::uint32_t level) const {
    return detector() ? grids[level].y_end : grids[level].x_end;
  }

  // A null `wanted` takes all levels; otherwise it needs one entry per level.
  WindowRecords records(common::TaskRunner& runner, const std::vector<bool>* wanted) const {
    const std::size_t n = f.levels.size();
    // Sized up front so that each task writes its own element and the vector never moves. Images
    // of all taken levels are held at once.
    std::vector<LevelImages> ims(n);
    runner.run(n, [&](std::size_t i) {
      if ((wanted == nullptr || (*wanted)[i]) && grids[i].x_end != 0 && grids[i].y_end != 0)
        ims[i] = images(static_cast<std::uint32_t>(i));
    });
    // Tasks of a few outer lines each, aligned to the step so every line starts on the grid.
    struct Task {
      std::uint32_t level, a, b;
      std::vector<WindowRecord> out;
      std::uint64_t skipped = 0;
    };
    std::vector<Task> tasks;
    for (std::uint32_t i = 0; i < n; ++i) {
      // The same condition as for the images above, so no task meets a level whose images weren't
      // built.
      if ((wanted != nullptr && !(*wanted)[i]) || grids[i].x_end == 0 || grids[i].y_end == 0)
        continue;
      // Eight evaluated lines a task: at step 2 a chunk is 16 rows, and 30 rows split into [0, 16)
      // and [16, 30). Skipping never crosses a detector row, so the split doesn't change which
      // windows are evaluated.
      const std::uint32_t end = outer_end(i), chunk = 8 * grids[i].step;
      for (std::uint32_t a = 0; a < end; a += chunk)
        tasks.push_back({i, a, std::min(end, a + chunk), {}, 0});
    }
    // Each task writes only its own list and counter and reads shared images, so no lock is
    // needed. The images must be finished before this run starts.
    runner.run(tasks.size(), [&](std::size_t k) {
      Task& t = tasks[k];
      windows_of(ims[t.level], t.level, t.a, t.b, t.out, t.skipped);
    });
    WindowRecords r;
    r.skipped.assign(n, 0);
    std::size_t total = 0;
    for (const Task& t : tasks) total += t.out.size();
    r.windows.reserve(total);
    // Joined in task order, not completion order, so the result is the same however the runner
    // schedules the work.
    for (const Task& t : tasks) {
      r.windows.insert(r.windows.end(), t.out.begin(), t.out.end());
      r.skipped[t.level] += t.skipped;
    }
    return r;
  }

  // The positions of a detector row that the scan evaluates, up to and including `x_max`.
  std::vector<std::uint32_t> evaluated_in_row(const LevelImages& im, std::uint32_t level,
                                              std::uint32_t y, std::uint32_t x_max) const {
    const LevelGrid& g = grids[level];
    std::vector<std::uint32_t> xs;
    // Whether a position is visited depends on the verdicts to its left, so the row is replayed
    // from column 0. Column 0 is always visited, and the list is never empty for a level that has
    // windows.
    for (std::uint32_t x = 0; x < g.x_end && x <= x_max; x += g.step) {
      xs.push_back(x);
      if (skips_next(window(im, level, x, y, nullptr))) x += g.step;
    }
    return xs;
  }

  WindowTrace trace_at(const LevelImages& im, std::uint32_t level, std::uint32_t x,
                       std::uint32_t y) const {
    WindowTrace t;
    const LevelInfo& l = f.levels[level];
    t.level = level;
    t.window_size = l.window_size;
    t.scale = l.scale;
    t.x = x;
    t.y = y;
    t.record = window(im, level, x, y, &t);
    t.box = t.record.box;
    return t;
  }

  // The far edges are summed in 64 bits so a huge box fails the test rather than wrapping into the
  // frame.
  void check_box(const Box& b) const {
    const std::uint32_t W = f.grey.width(), H = f.grey.height();
    QV_CHECK_MSG(b.x >= 0 && b.y >= 0 && b.width > 0 && b.height > 0 &&
                     std::int64_t{b.x} + b.width <= W && std::int64_t{b.y} + b.height <= H,
                 "the box (" << b.x << ", " << b.y << ", " << b.width << " x " << b.height
                             << ") is not inside the " << W << " x " << H << " frame");
    // Heatmap windows of sizes up to the cascade's width are a pixel smaller than it; there
    // the box must be a scanned size (level_for).
    QV_CHECK_MSG(!detector() || (b.width >= c.width && b.height >= c.height),
                 "the box (" << b.x << ", " << b.y << ", " << b.width << " x " << b.height
                             << ") is smaller than the " << +c.width << " x " << +c.height
                             << " cascade window");
    QV_CHECK_MSG(!f.levels.empty(), "the last scan evaluated no window size");
  }

  // The level for a box: heatmap mode, the one whose windows have its side; detector mode,
  // the one whose window side is nearest.
  std::uint32_t level_for(const Box& b) const {
    // Levels are compared by the box of their window at the origin, width and height differences
    // added. The strict comparison keeps the earlier level on a tie.
    std::uint32_t best = 0;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (std::uint32_t i = 0; i < f.levels.size(); ++i) {
      if (grids[i].x_end == 0 || grids[i].y_end == 0) continue;
      const Box w = box_of(i, 0, 0);
      const std::int64_t d = std::abs(std::int64_t{w.width} - b.width) +
                             std::abs(std::int64_t{w.height} - b.height);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    QV_CHECK_MSG(best_d != std::numeric_limits<std::int64_t>::max(),
                 "the last scan evaluated no window");
    if (!detector()) {
      const Box w = box_of(best, 0, 0);
      // Also admits a box as wide as the level's nominal window size, though the scaled window may
      // differ from it by rounding.
      QV_CHECK_MSG(best_d == 0 || static_cast<std::uint64_t>(b.width) == f.levels[best].window_size,
                   "no window of " << b.width << " x " << b.height
                                   << " pixels was scanned; the nearest size was " << w.width
                                   << " x " << w.height << " (window size "
                                   << f.levels[best].window_size << ")");
    }
    return best;
  }

  // Needs end of at least 1. With step 2 and end 31, 7.3 becomes 4 steps, so 8, and 40 is held at
  // the last grid position, 30.
  static std::uint32_t nearest_on_grid(double v, std::uint32_t step, std::uint32_t end) {
    const double q = std::nearbyint(v / step) * step;
    const double last = static_cast<double>((end - 1) / step * step);
    return static_cast<std::uint32_t>(std::clamp(q, 0.0, last));
  }

  WindowTrace trace(const Box& b) const {
    check_box(b);
    const std::uint32_t level = level_for(b);
    const LevelGrid& g = grids[level];
    const double s = f.levels[level].scale;
    // Undoes box_of() with the same factor it used: the float one for the detector, the level's
    // double scale for the heatmap.
    const double inv_x = detector() ? static_cast<double>(b.x) / g.factor32 : b.x / s;
    const double inv_y = detector() ? static_cast<double>(b.y) / g.factor32 : b.y / s;
    std::uint32_t x = nearest_on_grid(inv_x, g.step, g.x_end);
    const std::uint32_t y = nearest_on_grid(inv_y, g.step, g.y_end);
    const LevelImages im = images(level);
    if (detector()) {
      // The nearest position of that row that the scan did evaluate.
      const std::vector<std::uint32_t> xs = evaluated_in_row(im, level, y, x + g.step);
      std::uint32_t best = xs.front();
      for (const std::uint32_t e : xs)
        if (std::abs(static_cast<double>(e) - inv_x) < std::abs(static_cast<double>(best) - inv_x))
          best = e;
      x = best;
    }
    WindowTrace t = trace_at(im, level, x, y);
    // False when the traced window is only the nearest one to the box asked for.
    t.exact = t.box == b;
    return t;
  }

  // Expects detections ordered by level, since the search never goes back to an earlier one. The
  // images of a single level are kept, which in that order avoids rebuilding them for each
  // detection.
  std::vector<Confidence> confidences(std::span<const Box> detections) const {
    std::vector<Confidence> out;
    std::uint32_t level = 0;
    std::optional<LevelImages> im;
    std::uint32_t im_level = 0;
    const auto images_for = [&](std::uint32_t i) -> const LevelImages& {
      if (!im || im_level != i) {
        im = images(i);
        im_level = i;
      }
      return *im;
    };
    for (const Box& d : detections) {
      // Detections come level by level: the first level from the current one whose accepted
      // window has this box.
      bool found = false;
      for (std::uint32_t i = level; i < f.levels.size() && !found; ++i) {
        const LevelGrid& g = grids[i];
        if (g.x_end == 0 || g.y_end == 0) continue;
        const Box w0 = box_of(i, 0, 0);
        // Only windows smaller than the box are ruled out: a detector window cut at the frame's
        // edge has a box smaller than the one at the origin.
        if (w0.width < d.width || w0.height < d.height) continue;
        const double s = detector() ? static_cast<double>(g.factor32) : f.levels[i].scale;
        // Rounding can move a position's box a little, so two positions on each side of the
        // quotient are tried. For v = 10 and s = 1.2 the centre is 8 and 6 to 10 are tried; 8
        // lands on 9.6, which rounds to 10.
        const auto candidates = [&](double v, std::uint32_t end) {
          std::vector<std::uint32_t> ks;
          const auto centre = static_cast<std::int64_t>(std::floor(v / s));
          for (std::int64_t k = centre - 2; k <= centre + 2; ++k)
            if (k >= 0 && k < end && k % g.step == 0) ks.push_back(static_cast<std::uint32_t>(k));
          return ks;
        };
        for (const std::uint32_t x : candidates(d.x, g.x_end)) {
          for (const std::uint32_t y : candidates(d.y, g.y_end)) {
            // Comparing boxes first is cheap and keeps a level's images from being built unless a
            // position there has the right box.
            if (box_of(i, x, y) != d) continue;
            const WindowRecord r = window(images_for(i), i, x, y, nullptr);
            if (r.verdict != Verdict::Accepted) continue;
            out.push_back({d, r.depth, r.sum});
            found = true;
            // The next detection starts at this same level, as one level can hold several.
            level = i;
            break;
          }
          if (found) break;
        }
      }
      QV_CHECK_MSG(found, "the detection (" << d.x << ", " << d.y << ", " << d.width << " x "
                                            << d.height << ") is no accepted window of the scan");
    }
    return out;
  }
};

WindowTracer::WindowTracer(const HaarClassifier& c, const TraceFrame& frame)
    : impl_(std::make_unique<Impl>(c, frame)) {}

// Defined here because unique_ptr can only delete Impl where its type is complete.
WindowTracer::~WindowTracer() = default;

WindowRecords WindowTracer::records(common::TaskRunner& runner) const {
  return impl_->records(runner, nullptr);
}

WindowTrace WindowTracer::trace(const Box& box) const { return impl_->trace(box); }

// Only the ranges are tested, not the step or the skipping, so a position the scan passed over can
// be traced too.
WindowTrace WindowTracer::trace_at(std::uint32_t level, std::uint32_t x, std::uint32_t y) const {
  QV_CHECK_MSG(level < impl_->f.levels.size(), "level " << level << " was not scanned");
  const LevelGrid& g = impl_->grids[level];
  QV_CHECK_MSG(x < g.x_end && y < g.y_end,
               "level " << level << " has no window at (" << x << ", " << y << ")");
  return impl_->trace_at(impl_->images(level), level, x, y);
}

std::vector<Overlap> WindowTracer::overlapping(const Box& box, double min_iou,
                                               common::TaskRunner& runner) const {
  impl_->check_box(box);
  QV_CHECK_MSG(std::isfinite(min_iou) && min_iou > 0.0 && min_iou <= 1.0,
               "the least overlap must be above 0 and at most 1, not " << min_iou);
  // Only levels whose window could overlap the box that much: IoU ≤ smaller area / larger.
  std::vector<bool> wanted(impl_->f.levels.size(), false);
  for (std::uint32_t i = 0; i < wanted.size(); ++i) {
    const Box w = impl_->box_of(i, 0, 0);
    const double a = static_cast<double>(w.width) * w.height;
    const double b = static_cast<double>(box.width) * box.height;
    // For a 40 x 40 box and a least overlap of 0.5, a 24 x 24 window reaches at most 576 / 1600 =
    // 0.36 and its level is left out, while 30 x 30 gives 0.56 and stays.
    wanted[i] = std::min(a, b) / std::max(a, b) >= min_iou;
  }
  const WindowRecords all = impl_->records(runner, &wanted);
  std::vector<Overlap> out;
  for (const WindowRecord& r : all.windows) {
    const double iou = intersection_over_union(r.box, box);
    if (iou >= min_iou) out.push_back({r, iou});
  }
  // Deepest windows first, then the largest margin over the last stage's threshold, then the
  // largest overlap. Rejected windows have a negative margin, so the narrowest miss leads among
  // equals; full ties keep scan order.
  std::stable_sort(out.begin(), out.end(), [](const Overlap& a, const Overlap& b) {
    const double ma = a.window.sum - a.window.threshold, mb = b.window.sum - b.window.threshold;
    return std::tuple(a.window.depth, ma, a.iou) > std::tuple(b.window.depth, mb, b.iou);
  });
  return out;
}

common::GreyImage WindowTracer::window_pixels(const WindowTrace& t) const {
  const Impl& m = *impl_;
  const LevelInfo& l = m.f.levels.at(t.level);
  // Must resample as images() does, or the pixels shown would not be those the trace was computed
  // from.
  const common::GreyImage small =
      m.detector() ? detector::resize_linear(m.f.grey, l.resized_width, l.resized_height)
                   : common::resize_catmull_rom(m.f.grey, l.resized_width, l.resized_height);
  const std::uint32_t cw = m.c.width, ch = m.c.height;
  common::GreyImage out(cw, ch);
  // The result has the cascade's size in level pixels, not frame pixels; positions beyond the
  // level become 0.
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x)
      out.set(x, y, t.y + y < small.height() && t.x + x < small.width() ? small.get(t.x + x, t.y + y) : std::uint8_t{0});
  return out;
}

std::vector<Confidence> WindowTracer::confidences(std::span<const Box> detections) const {
  return impl_->confidences(detections);
}

}  // namespace quorvane::tindrel
