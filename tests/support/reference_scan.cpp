// The reference scan: the resize, integral image and window loop written the slow, obvious way,
// every read and every painted cell bounds-tested.
#include "support/reference_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/check.h"

namespace quorvane::reference {
namespace {

using tindrel::Drawing;
using tindrel::HaarClassifier;
using tindrel::HaarClassifierFeature;
using tindrel::HaarClassifierStageClassifier;
using tindrel::WindowCounts;
using tindrel::wrapping_add;

// Cubic weight for a sample at distance t: 1 at 0, 0.5625 at 0.5, -0.0625 at 1.5, and 0 at 1 and
// from 2 outwards. The brackets fix the order of the float operations; regrouping them can change
// the last bit and, after truncation, a sample.
float catmull_rom(float t) {
  const float a = std::fabs(t);
  if (a < 1.0f) return ((9.0f * ((a * a) * a) - 15.0f * (a * a)) + 6.0f) / 6.0f;
  if (a < 2.0f) return (((-3.0f * ((a * a) * a) + 15.0f * (a * a)) - 24.0f * a) + 12.0f) / 6.0f;
  return 0.0f;
}

// Limits v to lo and hi and truncates what lies between. The negated comparison sends NaN to lo,
// so the cast never sees a value it cannot represent.
std::int64_t held(float v, std::int64_t lo, std::int64_t hi) {
  if (!(v > static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

// Truncates instead of rounding, so 127.9 becomes 127. The negative weights of the cubic can push
// a result below 0 or above 255, hence both limits.
std::uint8_t to_sample(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// One output sample of a pass over a line of n_in samples read through `at`.
template <class At>
std::uint8_t resample(std::uint32_t n_in, std::uint32_t n_out, std::uint32_t o, At at) {
  // Above 1 when shrinking; the kernel is then stretched by the same ratio so that every input
  // sample contributes. When enlarging it keeps its natural reach of 2 samples.
  const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
  const float widened = std::max(ratio, 1.0f);
  const float support = 2.0f * widened;
  const float centre = (static_cast<float>(o) + 0.5f) * ratio;
  // Left stays on a real sample and right is at least one past it, so the loop always reads
  // something. Going from 4 samples to 2, output 0 has centre 1 and reach 4, and the span -3 to 5
  // is cut to samples 0 to 3.
  const std::int64_t left = held(std::floor(centre - support), 0, std::int64_t{n_in} - 1);
  const std::int64_t right = held(std::ceil(centre + support), left + 1, n_in);
  float sum = 0.0f, weights = 0.0f;
  for (std::int64_t i = left; i < right; ++i) {
    const float w = catmull_rom(((static_cast<float>(i) - centre) + 0.5f) / widened);
    sum += w * static_cast<float>(at(static_cast<std::uint32_t>(i)));
    weights += w;
  }
  // Dividing by the weights actually used keeps the brightness level where the kernel is cut off
  // at an edge.
  return to_sample(sum / weights);
}

std::uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Runs the cascade on one resized image. The integral image and drawing belong to that size, while
// the counts and statistics are references that keep adding up across sizes.
struct Evaluator {
  const HaarClassifier& c;
  const common::Array2D<std::uint32_t>& ii;
  Drawing& drawing;
  WindowCounts& counts;
  ScanStats& stats;
  // Both ends are inclusive, and the defaults let every stage paint. The range limits painting
  // only: stages outside it still run and can reject.
  std::uint32_t stage_first = 0, stage_last = 0xFFFFFFFFu;
  std::int32_t last_depth = 0;  // stages run by the last window

  double feature(const HaarClassifierFeature& f, std::uint32_t x, std::uint32_t y) {
    double value = 0.0;
    for (const auto& r : f.rects) {
      const std::uint32_t x1 = x + r.tl_x, y1 = y + r.tl_y;
      const std::uint32_t x2 = x1 + r.width, y2 = y1 + r.height;
      // Each integral cell includes its own pixel, so the four reads sum columns x1 + 1 to x2 and
      // rows y1 + 1 to y2. Unsigned wrapping cancels out as long as the true sum fits in 32 bits.
      const std::uint32_t sum = ii.at(y1, x1) + ii.at(y2, x2) - ii.at(y1, x2) - ii.at(y2, x1);
      value += static_cast<double>(r.weight) * static_cast<double>(sum);
    }
    return value;
  }

  void draw(const HaarClassifierFeature& f, std::uint32_t x, std::uint32_t y) {
    for (const auto& r : f.rects) {
      // Counts rectangles, not cells, so an empty one counts too.
      ++stats.painted;
      for (std::uint32_t row = y + r.tl_y; row < y + r.tl_y + r.height; ++row)
        for (std::uint32_t col = x + r.tl_x; col < x + r.tl_x + r.width; ++col) {
          std::int32_t& cell = drawing.at(row, col);
          cell = wrapping_add(cell, r.weight);
        }
    }
  }

  static double leaf(const HaarClassifierStageClassifier& w, std::size_t i) {
    QV_CHECK(i < w.leaf_values.size());
    return w.leaf_values[i];
  }

  // Runs the stages in order and stops at the first whose leaf sum falls below its threshold. Each
  // call adds exactly one to either the rejected or the accepted count, unless a check fails.
  void window(std::uint32_t x, std::uint32_t y) {
    ++stats.windows;
    for (std::size_t si = 0; si < c.stages.size(); ++si) {
      const auto& stage = c.stages[si];
      const bool paints = si >= stage_first && si <= stage_last;
      double sum = 0.0;
      for (const auto& w : stage.weak_classifiers) {
        ++stats.evaluations;
        const double v = feature(w.feature, x, y);
        // Equality and NaN on either side both fall to the second leaf, the branch that paints.
        if (v < w.threshold) {
          sum += leaf(w, 0);
        } else {
          // The leaf is read before painting, so a missing one stops the scan before this feature
          // has changed the drawing.
          const double l = leaf(w, 1);
          // Painting comes before the stage's verdict, so a window rejected later keeps what it
          // has painted.
          if (paints) draw(w.feature, x, y);
          sum += l;
        }
      }
      // A NaN sum or threshold makes this false, and the window goes on to the next stage.
      if (sum < stage.treshold) {
        counts.rejected = wrapping_add(counts.rejected, 1);
        last_depth = static_cast<std::int32_t>(si + 1);
        return;
      }
    }
    counts.accepted = wrapping_add(counts.accepted, 1);
    // A window rejected by the last stage has this same depth, so depth alone does not tell
    // acceptance.
    last_depth = static_cast<std::int32_t>(c.stages.size());
  }
};

}  // namespace

common::GreyImage resize_catmull_rom(const common::GreyImage& src, std::uint32_t nw,
                                     std::uint32_t nh) {
  const std::uint32_t w = src.width(), h = src.height();
  // Columns are resampled first and stored as 8-bit samples, so truncation happens after each
  // pass. Swapping the passes would give different pixels.
  common::GreyImage mid(w, nh);
  for (std::uint32_t x = 0; x < w; ++x)
    for (std::uint32_t o = 0; o < nh; ++o)
      mid.set(x, o, resample(h, nh, o, [&](std::uint32_t i) { return src.get(x, i); }));
  common::GreyImage out(nw, nh);
  for (std::uint32_t y = 0; y < nh; ++y)
    for (std::uint32_t o = 0; o < nw; ++o)
      out.set(o, y, resample(w, nw, o, [&](std::uint32_t i) { return mid.get(i, y); }));
  return out;
}

common::Array2D<std::uint32_t> integral_image(const common::GreyImage& image) {
  const std::uint32_t w = image.width(), h = image.height();
  // Column holds running sums down each column, and out adds them up from the left. For rows 1 2
  // and 3 4, the second row of column is 4 6 and that of out is 4 10.
  common::Array2D<std::uint32_t> out(h, w), column(h, w);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t p = image.get(x, y);
      column.at(y, x) = y == 0 ? p : p + column.at(y - 1, x);
      out.at(y, x) = x == 0 ? column.at(y, x) : column.at(y, x) + out.at(y, x - 1);
    }
  return out;
}

tindrel::ScanDrawing scan_drawing(const HaarClassifier& c, const common::GreyImage& grey,
                                  std::uint32_t min_face_factor, ScanStats* stats_out) {
  ScanStats stats;
  const std::uint32_t w = grey.width(), h = grey.height();
  QV_CHECK(min_face_factor != 0);
  std::uint64_t size = h / min_face_factor;
  const std::uint64_t limit = std::min(w, h);
  // Growth by 1.2 with truncation stalls below 5: 4 gives 4.8 and so 4 again, an endless loop,
  // while 5 gives 6. A smaller size is accepted only when the loop would not run at all.
  QV_CHECK_MSG(size >= 5 || size >= limit, "first window size below 5");
  tindrel::ScanDrawing out{Drawing(h, w), {}};
  while (size < limit) {
    ++stats.window_sizes;
    // A window of size 49 on a cascade 24 wide gives scale 2, and a frame 640 wide is resized to
    // 640 / 2 + 1 = 321. The extra 1 keeps the last frame pixel's position, divided by the scale,
    // inside the resized drawing.
    const double scale = static_cast<double>(size - 1) / static_cast<double>(c.width);
    const std::uint32_t nw = saturate_u32(static_cast<double>(w) / scale + 1.0);
    const std::uint32_t nh = saturate_u32(static_cast<double>(h) / scale + 1.0);
    const auto ii = integral_image(resize_catmull_rom(grey, nw, nh));
    Drawing scaled(nh, nw);
    Evaluator e{c, ii, scaled, out.counts, stats};
    // Signed, so an image narrower than the window gives an empty loop instead of a huge range.
    // The last position puts the window's right edge on column nw - 1, the last one the integral
    // image can be read at.
    const std::int64_t x_range = std::int64_t{nw} - c.width;
    const std::int64_t y_range = std::int64_t{nh} - c.height;
    for (std::int64_t x = 0; x < x_range; ++x)
      for (std::int64_t y = 0; y < y_range; ++y)
        e.window(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t y = 0; y < h; ++y) {
        std::int32_t& cell = out.full.at(y, x);
        // Each frame pixel takes the resized cell it falls in, truncating both coordinates, and
        // adds it to what earlier sizes left.
        cell = wrapping_add(cell, scaled.at(saturate_u32(y / scale), saturate_u32(x / scale)));
      }
    // The growth is computed in single precision and truncated, giving 24, 28, 33, 39 and so on;
    // the sizes visited depend on both.
    const float grown = static_cast<float>(size) * 1.2f;
    size = static_cast<std::uint64_t>(grown);
  }
  if (stats_out) *stats_out = stats;
  return out;
}

// Repeats the loop of scan_drawing with painting limited to a stage range, and also records how
// deep the cascade went at each pixel and where windows were accepted. A change to the sizes or
// scaling in one has to be made in both.
DepthScan scan_depth(const HaarClassifier& c, const common::GreyImage& grey,
                     std::uint32_t min_face_factor, std::uint32_t stage_first,
                     std::uint32_t stage_last) {
  ScanStats stats;
  const std::uint32_t w = grey.width(), h = grey.height();
  QV_CHECK(min_face_factor != 0);
  std::uint64_t size = h / min_face_factor;
  const std::uint64_t limit = std::min(w, h);
  QV_CHECK_MSG(size >= 5 || size >= limit, "first window size below 5");
  DepthScan out{{Drawing(h, w), {}}, common::Array2D<std::int32_t>(h, w), {}};
  while (size < limit) {
    const double scale = static_cast<double>(size - 1) / static_cast<double>(c.width);
    const std::uint32_t nw = saturate_u32(static_cast<double>(w) / scale + 1.0);
    const std::uint32_t nh = saturate_u32(static_cast<double>(h) / scale + 1.0);
    const auto ii = integral_image(resize_catmull_rom(grey, nw, nh));
    Drawing scaled(nh, nw);
    Evaluator e{c, ii, scaled, out.drawing.counts, stats, stage_first, stage_last};
    const std::int64_t x_range = std::int64_t{nw} - c.width;
    const std::int64_t y_range = std::int64_t{nh} - c.height;
    // Stages run per window position, then per resized cell the deepest covering window.
    common::Array2D<std::int32_t> ran(static_cast<std::uint32_t>(std::max<std::int64_t>(y_range, 0)),
                                      static_cast<std::uint32_t>(std::max<std::int64_t>(x_range, 0)));
    for (std::int64_t x = 0; x < x_range; ++x)
      for (std::int64_t y = 0; y < y_range; ++y) {
        // Acceptance is noticed by the counter changing. Testing for a difference rather than an
        // increase still works when the counter wraps.
        const std::int32_t accepted_before = out.drawing.counts.accepted;
        e.window(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        ran.at(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x)) = e.last_depth;
        if (out.drawing.counts.accepted != accepted_before) {
          const double fx = static_cast<double>(x), fy = static_cast<double>(y);
          // Position and size are scaled back to frame pixels and rounded to nearest, halves away
          // from zero: x = 3 at scale 1.5 gives 5.
          out.detections.push_back({static_cast<std::int32_t>(std::round(fx * scale)),
                                    static_cast<std::int32_t>(std::round(fy * scale)),
                                    static_cast<std::int32_t>(std::round(c.width * scale)),
                                    static_cast<std::int32_t>(std::round(c.height * scale))});
        }
      }
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t sy = saturate_u32(y / scale), sx = saturate_u32(x / scale);
        std::int32_t& cell = out.drawing.full.at(y, x);
        cell = wrapping_add(cell, scaled.at(sy, sx));
        // Window (wx, wy) covers cells wx … wx + width − 1, wy … wy + height − 1.
        std::int32_t deepest = 0;
        for (std::int64_t wy = std::int64_t{sy} - c.height + 1; wy <= sy; ++wy)
          for (std::int64_t wx = std::int64_t{sx} - c.width + 1; wx <= sx; ++wx)
            if (wx >= 0 && wy >= 0 && wx < x_range && wy < y_range)
              deepest = std::max(deepest, ran.at(static_cast<std::uint32_t>(wy),
                                                 static_cast<std::uint32_t>(wx)));
        // Keeps the maximum over all window sizes; a pixel that no window covers stays 0.
        out.depth.at(y, x) = std::max(out.depth.at(y, x), deepest);
      }
    const float grown = static_cast<float>(size) * 1.2f;
    size = static_cast<std::uint64_t>(grown);
  }
  return out;
}

common::GreyImage scan_grey(const HaarClassifier& c, const common::RgbImage& frame,
                            std::uint32_t min_face_factor) {
  common::GreyImage grey(frame.width(), frame.height());
  for (std::uint32_t y = 0; y < frame.height(); ++y)
    for (std::uint32_t x = 0; x < frame.width(); ++x) {
      const auto p = frame.get(x, y);
      grey.set(x, y, common::rec709_luma(p[0], p[1], p[2]));
    }
  const auto d = scan_drawing(c, grey, min_face_factor);
  // Widened to 64 bits because the difference of two 32-bit extremes may not fit in 32.
  const std::int64_t max = d.full.max(), min = d.full.min();
  const double step = static_cast<double>(max - min) / 256.0;
  // Rounding the divisor up makes the range fit a byte: a spread of 1000 gives 3.9, so 4, and the
  // top value becomes 250. A spread of 256 gives divisor 1 and a top value of 256, which is why
  // the result is also capped at 255.
  const std::int64_t divisor = step > 1.0 ? static_cast<std::int64_t>(std::ceil(step)) : 1;
  common::GreyImage out(frame.width(), frame.height());
  for (std::uint32_t y = 0; y < frame.height(); ++y)
    for (std::uint32_t x = 0; x < frame.width(); ++x)
      out.set(x, y, static_cast<std::uint8_t>(
                        std::min<std::int64_t>((d.full.at(y, x) - min) / divisor, 255)));
  return out;
}

}  // namespace quorvane::reference
