// The cascade evaluated as OpenCV 4.6's CascadeClassifier::detectMultiScale evaluates these
// files. Conventions followed, each found by running Debian's OpenCV 4.6 (python3-opencv) on
// made-up cascades and random frames (docs/research/detector-experiments) and then checked by the
// tests against its raw detections on real frames:
// - grey = (R·9798 + G·19235 + B·3735 + 16384) >> 15 (cv2.cvtColor, bit for bit);
// - levels: factors 1, s, s², … in doubles; a level is used while round(W / f) and
//   round(H / f) hold the cascade window and the window round(cw·f) × round(ch·f) fits the
//   frame; windows below the minimum size are skipped. The level itself uses f rounded to a
//   32-bit float: size round(W / f32) × round(H / f32), boxes round(x·f32) (float products,
//   ties to even), clipped to the frame;
// - the level is the grey frame resized with INTER_LINEAR_EXACT, not INTER_LINEAR: 4.6 builds
//   its pyramid so (only the former reproduces its raw detections; detector_image.cpp);
// - positions x = 0, step, … ≤ Wl − cw; step 2 below factor 2, 1 from 2 up; a window rejected
//   by the first stage makes the next position be skipped (a low-contrast window does not);
// - rows are visited in n = ceil((W0 − cw + 1) / 32) stripes (W0 the width of the first level
//   used) of max(ceil(⌊(Hl − ch + 1) / step⌋ / n), 1)·step rows each, so that when the stripes
//   fall short of the level the last row is not visited;
// - per window, on the inner rectangle (x + 1, y + 1, cw − 2, ch − 2) with area A, pixel sum S
//   and square sum Q: n = A·Q − S² in doubles; the window is rejected without running a stage
//   when n ≤ 0 or A·f32(1 / sqrt(n)) ≥ 0.1 (4.6 does reject low-contrast windows);
// - a feature is Σ f32(weight) · f32(rectangle sum) in 32-bit floats, times the factor; a node
//   goes left when the value is below f32(threshold); leaves are f32, added in a double stage
//   sum, and a stage rejects when that sum is below f32(stage threshold) − 1e-5 in floats;
// - tilted features use the rotated integral image (checked against cv2.integral3).
// The picture is ours: a node whose value reaches its threshold fires and paints its feature's
// rectangles (their weights; rotated ones pixel by pixel) into its level's drawing, for the
// stages asked for; each level is mapped back onto the frame by its factor and summed. The
// depth is, per pixel, the most stages run by a window covering it (0 for low contrast).
#include "tindrel/detector_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/check.h"
#include "tindrel/detector_image.h"

namespace quorvane::tindrel {
namespace {

constexpr float kStageEpsilon = 1e-5f;
constexpr std::uint32_t kBandRows = 32;  // position rows of one task, a multiple of both steps
constexpr std::size_t kMaxRects = std::size_t{1} << 22;  // rectangles of all nodes together

struct FlatRect {
  std::uint32_t x, y, w, h;
  float weight;         // evaluated
  std::uint32_t paint;  // painted, two's complement
};

struct FlatNode {
  std::int32_t left, right;
  std::uint32_t first_rect, rect_count;
  bool tilted;
  float threshold;
};

struct FlatWeak {
  std::uint32_t first_node;
  std::uint32_t first_leaf;
};

struct FlatStage {
  std::uint32_t first_weak, weak_count;
  float threshold;
  bool paints;
  bool stumps = false;  // every weak classifier one split of at most three upright rectangles
};

// The cascade as the detector walks it, checked once per scan.
struct Flat {
  std::uint32_t cw = 0, ch = 0;
  bool any_tilted = false;
  bool any_paints = false;
  std::vector<FlatRect> rects;
  std::vector<FlatNode> nodes;
  std::vector<float> leaves;
  std::vector<FlatWeak> weaks;
  std::vector<FlatStage> stages;
};

void add_feature(Flat& f, FlatNode& node, const HaarClassifierFeature& feature,
                 std::size_t stage, std::size_t weak) {
  QV_CHECK_MSG(!feature.tilted_unreadable, "stage " << stage << ", weak classifier " << weak
                                                    << ": the feature's <tilted> flag is not 0 or 1");
  // Each node takes its own copy of its feature's rectangles; a small file naming one huge
  // feature from many nodes must not take memory quadratic in its size.
  QV_CHECK_MSG(feature.rects.size() <= kMaxRects - f.rects.size(),
               "the cascade's nodes hold more than " << kMaxRects << " rectangles in all");
  node.first_rect = static_cast<std::uint32_t>(f.rects.size());
  node.rect_count = static_cast<std::uint32_t>(feature.rects.size());
  node.tilted = feature.tilted_in_file;
  f.any_tilted = f.any_tilted || node.tilted;
  for (const auto& r : feature.rects) {
    const std::uint32_t x = r.tl_x, y = r.tl_y, w = r.width, h = r.height;
    const bool inside = node.tilted ? (x >= h && x + w <= f.cw && y + w + h <= f.ch)
                                    : (x + w <= f.cw && y + h <= f.ch);
    QV_CHECK_MSG(inside, "stage " << stage << ", weak classifier " << weak << ": rectangle ("
                                  << x << ", " << y << ", " << w << ", " << h << ")"
                                  << (node.tilted ? " tilted" : "")
                                  << " reaches past the " << f.cw << " x " << f.ch << " window");
    f.rects.push_back({x, y, w, h, static_cast<float>(r.weight),
                       static_cast<std::uint32_t>(static_cast<std::int32_t>(r.weight))});
  }
}

Flat flatten(const HaarClassifier& c, const DetectorOptions& o) {
  Flat f;
  f.cw = c.width;
  f.ch = c.height;
  QV_CHECK_MSG(f.cw >= 3 && f.ch >= 3, "the detector needs a window of at least 3 x 3, not "
                                           << f.cw << " x " << f.ch);
  for (std::size_t si = 0; si < c.stages.size(); ++si) {
    const HaarClassifierStage& stage = c.stages[si];
    FlatStage fs{static_cast<std::uint32_t>(f.weaks.size()),
                 static_cast<std::uint32_t>(stage.weak_classifiers.size()),
                 static_cast<float>(static_cast<float>(stage.treshold) - kStageEpsilon),
                 si >= o.stage_first && si <= o.stage_last};
    f.any_paints = f.any_paints || fs.paints;
    for (std::size_t wi = 0; wi < stage.weak_classifiers.size(); ++wi) {
      const HaarClassifierStageClassifier& weak = stage.weak_classifiers[wi];
      QV_CHECK_MSG(weak.nodes_error.empty(),
                   "stage " << si << ", weak classifier " << wi << ": " << weak.nodes_error);
      FlatWeak fw{static_cast<std::uint32_t>(f.nodes.size()),
                  static_cast<std::uint32_t>(f.leaves.size())};
      // A weak classifier built without its node list is the single split it describes.
      std::vector<HaarClassifierTreeNode> nodes = weak.nodes;
      const bool own_feature = nodes.empty();
      if (own_feature) nodes.push_back({0, -1, 0, weak.threshold});
      for (std::size_t ni = 0; ni < nodes.size(); ++ni) {
        const HaarClassifierTreeNode& n = nodes[ni];
        for (const std::int32_t child : {n.left, n.right}) {
          if (child > 0)
            QV_CHECK_MSG(static_cast<std::size_t>(child) > ni &&
                             static_cast<std::size_t>(child) < nodes.size(),
                         "stage " << si << ", weak classifier " << wi << ": node " << ni
                                  << " points to node " << child
                                  << ", which is not a later node of its tree");
          else
            QV_CHECK_MSG(-static_cast<std::int64_t>(child) <
                             static_cast<std::int64_t>(weak.leaf_values.size()),
                         "stage " << si << ", weak classifier " << wi << ": node " << ni
                                  << " needs leaf " << -static_cast<std::int64_t>(child)
                                  << " of " << weak.leaf_values.size());
        }
        FlatNode fn{n.left, n.right, 0, 0, false, static_cast<float>(n.threshold)};
        if (own_feature) {
          add_feature(f, fn, weak.feature, si, wi);
        } else {
          QV_CHECK_MSG(n.feature_index < c.features.size(),
                       "stage " << si << ", weak classifier " << wi << ": feature index "
                                << n.feature_index << " is past the " << c.features.size()
                                << " features");
          add_feature(f, fn, c.features[static_cast<std::size_t>(n.feature_index)], si, wi);
        }
        f.nodes.push_back(fn);
      }
      for (const double v : weak.leaf_values) f.leaves.push_back(static_cast<float>(v));
      f.weaks.push_back(fw);
    }
    fs.stumps = true;
    for (std::uint32_t wi = fs.first_weak; wi < fs.first_weak + fs.weak_count; ++wi) {
      const FlatNode& n = f.nodes[f.weaks[wi].first_node];
      const bool single = f.weaks[wi].first_node + 1 ==
                          (wi + 1 < f.weaks.size() ? f.weaks[wi + 1].first_node : f.nodes.size());
      fs.stumps = fs.stumps && single && n.left <= 0 && n.right <= 0 && !n.tilted &&
                  n.rect_count <= 3;
    }
    f.stages.push_back(fs);
  }
  return f;
}

// One split of up to three upright rectangles with its corner offsets for this level's
// stride. Missing rectangles have weight 0, paint 0 and offsets 0: they add ±0 to the value,
// which moves no comparison, and 0 to the paint.
struct Stump {
  std::uint32_t corner[3][4];
  float weight[3];
  float threshold;
  float leaf[2];  // below the threshold, at or above it
  // What firing adds to the difference array: the rectangles' corners with coinciding ones
  // merged and zero sums dropped (the sums wrap, so any order gives the same bits).
  std::uint32_t paint_count;
  std::uint32_t paint_at[12];
  std::uint32_t paint_add[12];
};

struct Level {
  double factor = 1.0;
  float factor32 = 1.0f;
  std::uint32_t width = 0, height = 0;  // resized frame
  std::uint32_t win_w = 0, win_h = 0;   // window in frame pixels
  std::uint32_t step = 2;
  std::uint32_t x_end = 0, y_end = 0;   // positions below these
  detector::Integrals ii;
  // Per rectangle of the flat cascade, the offsets of its four corners from the window's
  // corner in the level's integral images (all have the same stride), in the order
  // + − − +. Every rectangle lies inside the window, so every read stays in the image.
  std::vector<std::uint32_t> corners;
  // Per weak classifier of the stump stages, everything its evaluation and painting read, in
  // one place; empty entries for the other stages.
  std::vector<Stump> stumps;
  common::Array2D<std::int32_t> stages_run;  // per position, when depth is asked for
};

std::vector<std::uint32_t> corner_offsets(const Flat& f, std::uint32_t stride) {
  std::vector<std::uint32_t> c(f.rects.size() * 4);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return y * stride + x; };
  for (const FlatNode& n : f.nodes)
    for (std::uint32_t k = n.first_rect; k < n.first_rect + n.rect_count; ++k) {
      const FlatRect& r = f.rects[k];
      std::uint32_t* o = &c[std::size_t{k} * 4];
      if (n.tilted) {
        o[0] = at(r.x, r.y);
        o[1] = at(r.x - r.h, r.y + r.h);
        o[2] = at(r.x + r.w, r.y + r.w);
        o[3] = at(r.x + r.w - r.h, r.y + r.w + r.h);
      } else {
        o[0] = at(r.x, r.y);
        o[1] = at(r.x + r.w, r.y);
        o[2] = at(r.x, r.y + r.h);
        o[3] = at(r.x + r.w, r.y + r.h);
      }
    }
  return c;
}

std::vector<Stump> stumps_for(const Flat& f, const std::vector<std::uint32_t>& corners) {
  std::vector<Stump> out(f.weaks.size());
  for (const FlatStage& st : f.stages) {
    if (!st.stumps) continue;
    for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
      const FlatWeak& w = f.weaks[wi];
      const FlatNode& n = f.nodes[w.first_node];
      Stump& s = out[wi];
      s = Stump{};
      for (std::uint32_t k = 0; k < n.rect_count; ++k) {
        const std::uint32_t r = n.first_rect + k;
        std::copy_n(&corners[std::size_t{r} * 4], 4, s.corner[k]);
        s.weight[k] = f.rects[r].weight;
        const std::uint32_t p = f.rects[r].paint;
        const std::uint32_t add[4] = {p, 0u - p, 0u - p, p};
        for (std::uint32_t c = 0; c < 4; ++c) {
          std::uint32_t j = 0;
          while (j < s.paint_count && s.paint_at[j] != s.corner[k][c]) ++j;
          if (j == s.paint_count) {
            s.paint_at[j] = s.corner[k][c];
            s.paint_add[j] = 0;
            ++s.paint_count;
          }
          s.paint_add[j] += add[c];
        }
      }
      std::uint32_t kept = 0;
      for (std::uint32_t j = 0; j < s.paint_count; ++j)
        if (s.paint_add[j] != 0) {
          s.paint_at[kept] = s.paint_at[j];
          s.paint_add[kept] = s.paint_add[j];
          ++kept;
        }
      s.paint_count = kept;
      s.threshold = n.threshold;
      s.leaf[0] = f.leaves[w.first_leaf + static_cast<std::uint32_t>(-n.left)];
      s.leaf[1] = f.leaves[w.first_leaf + static_cast<std::uint32_t>(-n.right)];
    }
  }
  return out;
}

// `stumps` built for integral images of stride `from` (at least the window's width + 1), for
// a level of stride `to`.
std::vector<Stump> restride(const std::vector<Stump>& stumps, std::uint32_t from,
                            std::uint32_t to) {
  std::vector<Stump> out(stumps);
  auto move = [&](std::uint32_t& o) { o = o / from * to + o % from; };
  for (Stump& s : out) {
    for (auto& c : s.corner)
      for (std::uint32_t& o : c) move(o);
    for (std::uint32_t j = 0; j < s.paint_count; ++j) move(s.paint_at[j]);
  }
  return out;
}

std::uint32_t round_f32(float v) { return static_cast<std::uint32_t>(std::nearbyint(v)); }

std::vector<Level> plan_levels(const Flat& f, std::uint32_t W, std::uint32_t H,
                               const DetectorOptions& o) {
  QV_CHECK_MSG(std::isfinite(o.scale_factor) && o.scale_factor > 1.0,
               "the scale factor must be above 1, not " << o.scale_factor);
  std::vector<Level> levels;
  if (W + 1 <= f.cw) return levels;
  for (double fac = 1.0;; fac *= o.scale_factor) {
    const double lw = std::nearbyint(W / fac), lh = std::nearbyint(H / fac);
    const double ww = std::nearbyint(f.cw * fac), wh = std::nearbyint(f.ch * fac);
    if (lw < f.cw || lh < f.ch || ww > W || wh > H) break;
    if (ww < o.min_size || wh < o.min_size) continue;
    Level l;
    l.factor = fac;
    l.factor32 = static_cast<float>(fac);
    l.width = round_f32(static_cast<float>(W) / l.factor32);
    l.height = round_f32(static_cast<float>(H) / l.factor32);
    l.win_w = round_f32(static_cast<float>(f.cw) * l.factor32);
    l.win_h = round_f32(static_cast<float>(f.ch) * l.factor32);
    l.step = fac >= 2.0 ? 1 : 2;
    levels.push_back(std::move(l));
  }
  if (levels.empty()) return levels;
  // As many stripes of rows as the first level used is 32-column blocks wide.
  const std::uint32_t first_w = std::max(levels[0].width + 1, f.cw) - f.cw;
  const std::uint32_t stripes = std::max((first_w + 31) / 32, 1u);
  for (Level& l : levels) {
    if (l.width < f.cw || l.height < f.ch) continue;
    l.x_end = l.width + 1 - f.cw;
    const std::uint32_t rows = l.height + 1 - f.ch;
    const std::uint32_t stripe = std::max((rows / l.step + stripes - 1) / stripes, 1u) * l.step;
    l.y_end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{stripes} * stripe, rows));
  }
  return levels;
}

// What one band of one level found: its painted difference array (rows from the band's first
// position row), windows and detections.
struct Band {
  std::uint32_t level = 0;
  std::uint32_t y0 = 0, y1 = 0;  // position rows [y0, y1)
  std::vector<std::uint32_t> diff;  // y1 − y0 + ch rows of level width + 1
  WindowCounts counts;
  std::uint64_t positions = 0;
  std::vector<Box> boxes;
};

class Evaluator {
 public:
  Evaluator(const Flat& f, const Level& l, Band& band)
      : f_(f), l_(l), band_(band), stride_(l.width + 1) {}

  // Stages run by the window at (x, y) (0: rejected for low contrast) and whether all passed.
  std::uint32_t run(std::uint32_t x, std::uint32_t y, bool& accepted) {
    accepted = false;
    const std::uint32_t A = (f_.cw - 2) * (f_.ch - 2);
    const std::uint32_t S = rect_sum(l_.ii.sum.data(), x + 1, y + 1, f_.cw - 2, f_.ch - 2);
    const std::uint32_t Q = rect_sum(l_.ii.squares.data(), x + 1, y + 1, f_.cw - 2, f_.ch - 2);
    const detector::WindowNorm wn = detector::window_norm(A, S, Q);
    if (wn.low_contrast) return 0;
    const float norm = wn.factor;
    norm_ = norm;
    const std::size_t origin = std::size_t{y} * stride_ + x;
    const std::size_t paint_origin = std::size_t{y - band_.y0} * stride_ + x;
    for (std::uint32_t si = 0; si < f_.stages.size(); ++si) {
      const FlatStage& st = f_.stages[si];
      double sum = 0.0;
      if (st.stumps) {
        sum = st.paints ? stump_stage<true>(st, origin, paint_origin)
                        : stump_stage<false>(st, origin, paint_origin);
        if (sum < st.threshold) return si + 1;
        continue;
      }
      for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
        const FlatWeak& w = f_.weaks[wi];
        std::int32_t idx = 0;
        do {
          const FlatNode& node = f_.nodes[w.first_node + static_cast<std::uint32_t>(idx)];
          const float value = feature(node, origin) * norm;
          if (value < node.threshold) {
            idx = node.left;
          } else {
            idx = node.right;
            if (st.paints) paint(node, x, y);
          }
        } while (idx > 0);
        sum += f_.leaves[w.first_leaf + static_cast<std::uint32_t>(-idx)];
      }
      if (sum < st.threshold) return si + 1;
    }
    accepted = true;
    return static_cast<std::uint32_t>(f_.stages.size());
  }

 private:
  // A stump stage's sum; the splits that fire are noted, 64 at a time, and painted. The paint
  // corners are offsets like the integral corners: the band's difference array has the
  // integral images' stride.
  template <bool kPaint>
  double stump_stage(const FlatStage& st, std::size_t origin, std::size_t paint_origin) {
    const std::uint32_t* t = l_.ii.sum.data() + origin;
    const Stump* s = l_.stumps.data() + st.first_weak;
    double sum = 0.0;
    for (std::uint32_t i0 = 0; i0 < st.weak_count; i0 += 64) {
      const std::uint32_t n = std::min<std::uint32_t>(64, st.weak_count - i0);
      std::uint64_t fired = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const Stump& w = s[i0 + i];
        float v = 0.0f;
        for (std::uint32_t k = 0; k < 3; ++k) {
          const std::uint32_t* o = w.corner[k];
          const std::uint32_t r = t[o[0]] - t[o[1]] - t[o[2]] + t[o[3]];
          v = v + w.weight[k] * static_cast<float>(static_cast<std::int32_t>(r));
        }
        const bool fires = !(v * norm_ < w.threshold);
        sum += w.leaf[fires ? 1 : 0];
        fired |= std::uint64_t{fires} << i;
      }
      if constexpr (kPaint) paint_fired(s + i0, fired, paint_origin);
    }
    return sum;
  }

  // Paints the splits of `s` whose bits are set, after they are all known: stores that wait
  // on each split's comparison would fill the store buffer.
  void paint_fired(const Stump* s, std::uint64_t fired, std::size_t paint_origin) {
    std::uint32_t* d = band_.diff.data() + paint_origin;
    while (fired != 0) {
      const Stump& w = s[std::countr_zero(fired)];
      fired &= fired - 1;
      for (std::uint32_t j = 0; j < w.paint_count; ++j) d[w.paint_at[j]] += w.paint_add[j];
    }
  }

  std::uint32_t rect_sum(const std::uint32_t* t, std::uint32_t x, std::uint32_t y,
                         std::uint32_t w, std::uint32_t h) const {
    const std::uint32_t* top = t + std::size_t{y} * stride_ + x;
    const std::uint32_t* bottom = top + std::size_t{h} * stride_;
    return top[0] - top[w] - bottom[0] + bottom[w];
  }

  float feature(const FlatNode& node, std::size_t origin) const {
    const std::uint32_t* t = (node.tilted ? l_.ii.tilted.data() : l_.ii.sum.data()) + origin;
    const std::uint32_t* o = l_.corners.data() + std::size_t{node.first_rect} * 4;
    float v = 0.0f;
    for (std::uint32_t k = 0; k < node.rect_count; ++k, o += 4) {
      const std::uint32_t s = t[o[0]] - t[o[1]] - t[o[2]] + t[o[3]];
      v = v + f_.rects[node.first_rect + k].weight * static_cast<float>(static_cast<std::int32_t>(s));
    }
    return v;
  }

  // Adds `v` over rows [y0, y1) and columns [x0, x1) of the band's difference array.
  void add(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
           std::uint32_t v) {
    std::uint32_t* d = band_.diff.data();
    const std::size_t r0 = std::size_t{y0 - band_.y0} * stride_;
    const std::size_t r1 = std::size_t{y1 - band_.y0} * stride_;
    d[r0 + x0] += v;
    d[r0 + x1] -= v;
    d[r1 + x0] -= v;
    d[r1 + x1] += v;
  }

  void paint(const FlatNode& node, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t k = node.first_rect; k < node.first_rect + node.rect_count; ++k) {
      const FlatRect& r = f_.rects[k];
      const std::uint32_t rx = x + r.x, ry = y + r.y;
      if (!node.tilted) {
        if (r.w != 0 && r.h != 0) add(rx, rx + r.w, ry, ry + r.h, r.paint);
        continue;
      }
      // The rotated rectangle's pixels, one run per row (see detector::tilted_sum).
      for (std::uint32_t dy = 0; dy < r.w + r.h; ++dy) {
        // dx ranges over 0 ≤ dx + dy + 1 < 2w and dy − 2h ≤ dx < dy.
        const std::int64_t lo = std::max<std::int64_t>(-std::int64_t{dy} - 1, std::int64_t{dy} - 2 * r.h);
        const std::int64_t hi = std::min<std::int64_t>(2 * std::int64_t{r.w} - 2 - dy, std::int64_t{dy} - 1);
        if (lo > hi) continue;
        add(static_cast<std::uint32_t>(rx + lo), static_cast<std::uint32_t>(rx + hi + 1),
            ry + dy, ry + dy + 1, r.paint);
      }
    }
  }

  const Flat& f_;
  const Level& l_;
  Band& band_;
  std::size_t stride_;
  float norm_ = 1.0f;
};

void scan_band(const Flat& f, Level& l, Band& band, std::uint32_t frame_w,
               std::uint32_t frame_h, bool want_depth) {
  if (f.any_paints)
    band.diff.assign((std::size_t{band.y1 - band.y0} + f.ch) * (l.width + 1), 0u);
  Evaluator ev(f, l, band);
  for (std::uint32_t y = band.y0; y < band.y1; y += l.step) {
    for (std::uint32_t x = 0; x < l.x_end; x += l.step) {
      bool accepted = false;
      const std::uint32_t ran = ev.run(x, y, accepted);
      ++band.positions;
      if (want_depth) l.stages_run.at(y, x) = static_cast<std::int32_t>(ran);
      if (accepted) {
        ++band.counts.accepted;
        const std::uint32_t bx = round_f32(static_cast<float>(x) * l.factor32);
        const std::uint32_t by = round_f32(static_cast<float>(y) * l.factor32);
        band.boxes.push_back({static_cast<std::int32_t>(bx), static_cast<std::int32_t>(by),
                              static_cast<std::int32_t>(std::min(l.win_w, frame_w - bx)),
                              static_cast<std::int32_t>(std::min(l.win_h, frame_h - by))});
      } else {
        ++band.counts.rejected;
        if (ran == 1 && !f.stages.empty()) x += l.step;
      }
    }
  }
}

// Largest value over every window of `len` cells ending at each cell (clipped at the row's
// start), along rows of `v`, whose values are at least 0. Blocks of `len` cells: a window
// ending at x is a suffix of one block and a prefix of the next, so the largest of the
// block's suffix maximum at its start and the prefix maximum at x is its maximum.
void running_max_rows(std::vector<std::int32_t>& v, std::uint32_t rows, std::uint32_t cols,
                      std::uint32_t len) {
  std::vector<std::int32_t> prefix(cols), suffix(cols);
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::int32_t* r = v.data() + std::size_t{y} * cols;
    for (std::uint32_t b = 0; b < cols; b += len) {
      const std::uint32_t e = std::min(cols, b + len);
      prefix[b] = r[b];
      for (std::uint32_t x = b + 1; x < e; ++x) prefix[x] = std::max(prefix[x - 1], r[x]);
      suffix[e - 1] = r[e - 1];
      for (std::uint32_t x = e - 1; x-- > b;) suffix[x] = std::max(suffix[x + 1], r[x]);
    }
    for (std::uint32_t x = 0; x < cols; ++x)
      r[x] = x + 1 >= len ? std::max(suffix[x + 1 - len], prefix[x]) : prefix[x];
  }
}

}  // namespace

ScanResult detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                         const DetectorOptions& options, common::TaskRunner& runner) {
  const Flat f = flatten(c, options);
  const std::uint32_t W = frame.width, H = frame.height;
  ScanResult result;
  result.drawing = Drawing(H, W);
  if (options.want_depth) result.depth = common::Array2D<std::int32_t>(H, W);
  if (W == 0 || H == 0) return result;
  // Corner offsets into the integral images are 32-bit.
  QV_CHECK_MSG((std::uint64_t{W} + 1) * (std::uint64_t{H} + 1) <= UINT32_MAX,
               "a " << W << " x " << H << " frame is too large for the detector scan");

  const common::GreyImage grey = detector::grey_from_frame(frame);
  std::vector<Level> levels = plan_levels(f, W, H, options);
  const std::vector<Stump> stumps = stumps_for(f, corner_offsets(f, f.cw + 1));

  runner.run(levels.size(), [&](std::size_t i) {
    Level& l = levels[i];
    if (l.x_end == 0 || l.y_end == 0) return;
    const common::GreyImage small = detector::resize_linear(grey, l.width, l.height);
    l.ii = detector::integrals(small, f.any_tilted);
    l.corners = corner_offsets(f, l.width + 1);
    l.stumps = restride(stumps, f.cw + 1, l.width + 1);
    if (options.want_depth) l.stages_run = common::Array2D<std::int32_t>(l.height, l.width);
  });

  std::vector<Band> bands;
  for (std::uint32_t li = 0; li < levels.size(); ++li)
    for (std::uint32_t y0 = 0; y0 < levels[li].y_end; y0 += kBandRows) {
      Band b;
      b.level = li;
      b.y0 = y0;
      b.y1 = std::min(levels[li].y_end, y0 + kBandRows);
      bands.push_back(std::move(b));
    }
  runner.run(bands.size(), [&](std::size_t i) {
    Band& b = bands[i];
    scan_band(f, levels[b.level], b, W, H, options.want_depth);
  });

  // Per level: the bands' paint summed into the level's drawing and the windows' stage counts
  // spread over the pixels they cover.
  std::vector<std::vector<std::int32_t>> drawn(levels.size()), deepest(levels.size());
  std::vector<std::size_t> first_band(levels.size() + 1, bands.size());
  for (std::size_t i = bands.size(); i-- > 0;) first_band[bands[i].level] = i;
  for (std::size_t li = levels.size(); li-- > 0;)
    first_band[li] = std::min(first_band[li], first_band[li + 1]);
  runner.run(levels.size(), [&](std::size_t li) {
    const Level& l = levels[li];
    if (l.x_end == 0 || l.y_end == 0) return;
    const std::size_t stride = std::size_t{l.width} + 1;
    if (f.any_paints) {
      std::vector<std::uint32_t> d((std::size_t{l.height} + 1) * stride, 0u);
      for (std::size_t bi = first_band[li]; bi < first_band[li + 1]; ++bi) {
        const Band& b = bands[bi];
        const std::size_t rows = b.diff.size() / stride;
        for (std::size_t r = 0; r < rows; ++r) {
          std::uint32_t* dst = d.data() + (b.y0 + r) * stride;
          const std::uint32_t* src = b.diff.data() + r * stride;
          for (std::size_t x = 0; x < stride; ++x) dst[x] += src[x];
        }
      }
      std::vector<std::int32_t> out(std::size_t{l.height} * l.width);
      std::vector<std::uint32_t> column(l.width, 0u);
      for (std::uint32_t y = 0; y < l.height; ++y) {
        std::uint32_t run = 0;
        for (std::uint32_t x = 0; x < l.width; ++x) {
          run += d[y * stride + x];
          column[x] += run;
          out[std::size_t{y} * l.width + x] = static_cast<std::int32_t>(column[x]);
        }
      }
      drawn[li] = std::move(out);
    }
    if (options.want_depth) {
      std::vector<std::int32_t> v(l.stages_run.values().begin(), l.stages_run.values().end());
      running_max_rows(v, l.height, l.width, f.cw);
      // Columns through a transpose, so the same row routine serves.
      std::vector<std::int32_t> t(v.size());
      for (std::uint32_t y = 0; y < l.height; ++y)
        for (std::uint32_t x = 0; x < l.width; ++x)
          t[std::size_t{x} * l.height + y] = v[std::size_t{y} * l.width + x];
      running_max_rows(t, l.width, l.height, f.ch);
      for (std::uint32_t y = 0; y < l.height; ++y)
        for (std::uint32_t x = 0; x < l.width; ++x)
          v[std::size_t{y} * l.width + x] = t[std::size_t{x} * l.height + y];
      deepest[li] = std::move(v);
    }
  });

  // Each level mapped back onto the frame by its factor, as the default scan enlarges its
  // drawings: frame pixel (X, Y) takes level pixel (⌊X / f⌋, ⌊Y / f⌋), held inside the level.
  std::vector<std::vector<std::uint32_t>> col_of(levels.size()), row_of(levels.size());
  for (std::size_t li = 0; li < levels.size(); ++li) {
    const Level& l = levels[li];
    if (l.x_end == 0 || l.y_end == 0) continue;
    auto map = [&](std::uint32_t n, std::uint32_t limit) {
      std::vector<std::uint32_t> m(n);
      for (std::uint32_t i = 0; i < n; ++i)
        m[i] = std::min(static_cast<std::uint32_t>(i / l.factor), limit - 1);
      return m;
    };
    col_of[li] = map(W, l.width);
    row_of[li] = map(H, l.height);
  }
  const std::size_t frame_bands = (H + kBandRows - 1) / kBandRows;
  runner.run(frame_bands, [&](std::size_t fb) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(fb * kBandRows);
    const std::uint32_t y1 = std::min(H, y0 + kBandRows);
    // A level row widened to the frame once serves every frame row that takes it.
    std::vector<std::uint32_t> wide_drawn(W);
    std::vector<std::int32_t> wide_depth(W);
    for (std::size_t li = 0; li < levels.size(); ++li) {
      const Level& l = levels[li];
      if (l.x_end == 0 || l.y_end == 0) continue;
      const std::vector<std::uint32_t>& cols = col_of[li];
      std::uint32_t widened = UINT32_MAX;
      for (std::uint32_t y = y0; y < y1; ++y) {
        if (row_of[li][y] != widened) {
          widened = row_of[li][y];
          const std::size_t src = std::size_t{widened} * l.width;
          if (!drawn[li].empty())
            for (std::uint32_t x = 0; x < W; ++x)
              wide_drawn[x] = static_cast<std::uint32_t>(drawn[li][src + cols[x]]);
          if (!deepest[li].empty())
            for (std::uint32_t x = 0; x < W; ++x) wide_depth[x] = deepest[li][src + cols[x]];
        }
        if (!drawn[li].empty()) {
          std::int32_t* out = result.drawing.row(y).data();
          for (std::uint32_t x = 0; x < W; ++x)
            out[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[x]) + wide_drawn[x]);
        }
        if (!deepest[li].empty()) {
          std::int32_t* out = result.depth.row(y).data();
          for (std::uint32_t x = 0; x < W; ++x) out[x] = std::max(out[x], wide_depth[x]);
        }
      }
    }
  });

  for (const Level& l : levels) {
    LevelInfo info;
    info.window_size = l.win_w;
    info.scale = l.factor;
    info.resized_width = l.width;
    info.resized_height = l.height;
    result.levels.push_back(info);
  }
  for (const Band& b : bands) {
    result.counts.accepted += b.counts.accepted;
    result.counts.rejected += b.counts.rejected;
    result.levels[b.level].positions += b.positions;
    result.detections.insert(result.detections.end(), b.boxes.begin(), b.boxes.end());
  }
  return result;
}

}  // namespace quorvane::tindrel
