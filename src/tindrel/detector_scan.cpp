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
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/check.h"
#include "common/parallel.h"
#include "tindrel/depth_cover.h"
#include "tindrel/detector_image.h"
#include "tindrel/level_mapping.h"

#if QV_HAVE_AVX512_COPIES
#include <immintrin.h>
#endif

namespace quorvane::tindrel {
namespace {

constexpr float kStageEpsilon = 1e-5f;
constexpr std::uint32_t kMaxBandRows = 32;  // position rows of one task at most
constexpr std::uint32_t kBlockColumns = 32;  // position columns of a block within a band
constexpr std::uint32_t kLanesPerChunk = 16;  // positions of a row evaluated side by side
constexpr std::uint32_t kMaxLaneSplits = 4096;  // splits of an exact stage, for the lanes
// Cells read past an integral image's end by the lanes past a row's last position.
constexpr std::size_t kLaneSlack = 2 * kLanesPerChunk + 32;
constexpr std::uint32_t kFrameBandRows = 32;  // frame rows of one task of the fold
// Bands add their paint into a level's difference array stripe by stripe of this many rows,
// each stripe under one of the level's locks (they wrap), so that bands whose rows overlap
// only where the window's height reaches below them do not wait on one another.
constexpr std::size_t kMergeRows = 8;
constexpr std::uint32_t kSumStrip = 64;  // columns of a level summed down by one fold at a time
constexpr std::size_t kMergeLocks = 64;
constexpr std::uint32_t kPiecePixels = 1u << 13;  // of one piece of a level's preparation
constexpr std::uint32_t kTableParts = 8;  // tasks moving the node table to a wave's stride
constexpr std::uint64_t kPiecesFrom = 1u << 13;   // pixels of a wave's largest level
constexpr std::size_t kMaxRects = std::size_t{1} << 22;  // rectangles of all nodes together

struct DetectorRect {
  std::uint32_t x, y, w, h;
  float weight;         // evaluated
  std::uint32_t paint;  // painted, two's complement
};

struct DetectorNode {
  std::int32_t left, right;
  std::uint32_t first_rect, rect_count;
  bool tilted;
  float threshold;
};

struct DetectorWeak {
  std::uint32_t first_node;
  std::uint32_t first_leaf;
};

struct DetectorStage {
  std::uint32_t first_weak, weak_count;
  float threshold;
  bool paints;
  bool tabled = false;  // every node has at most three rectangles: the level's node table serves
  bool stumps = false;  // tabled, and every weak classifier is one split
};

// The cascade as the detector walks it, checked once and kept while the cascade and the
// stage range stay the same.
struct DetectorCascade {
  std::uint32_t cw = 0, ch = 0;
  bool any_tilted = false;
  bool any_paints = false;
  std::vector<DetectorRect> rects;
  std::vector<DetectorNode> nodes;
  std::vector<float> leaves;
  std::vector<DetectorWeak> weaks;
  std::vector<DetectorStage> stages;
};

void add_feature(DetectorCascade& f, DetectorNode& node, const HaarClassifierFeature& feature,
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

void flatten(const HaarClassifier& c, const DetectorOptions& o, DetectorCascade& f) {
  f = DetectorCascade{};
  f.cw = c.width;
  f.ch = c.height;
  QV_CHECK_MSG(f.cw >= 3 && f.ch >= 3, "the detector needs a window of at least 3 x 3, not "
                                           << f.cw << " x " << f.ch);
  for (std::size_t si = 0; si < c.stages.size(); ++si) {
    const HaarClassifierStage& stage = c.stages[si];
    DetectorStage fs{static_cast<std::uint32_t>(f.weaks.size()),
                 static_cast<std::uint32_t>(stage.weak_classifiers.size()),
                 static_cast<float>(static_cast<float>(stage.treshold) - kStageEpsilon),
                 si >= o.stage_first && si <= o.stage_last};
    f.any_paints = f.any_paints || fs.paints;
    for (std::size_t wi = 0; wi < stage.weak_classifiers.size(); ++wi) {
      const HaarClassifierStageClassifier& weak = stage.weak_classifiers[wi];
      QV_CHECK_MSG(weak.nodes_error.empty(),
                   "stage " << si << ", weak classifier " << wi << ": " << weak.nodes_error);
      DetectorWeak fw{static_cast<std::uint32_t>(f.nodes.size()),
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
        DetectorNode fn{n.left, n.right, 0, 0, false, static_cast<float>(n.threshold)};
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
    fs.tabled = true;
    for (std::uint32_t wi = fs.first_weak; wi < fs.first_weak + fs.weak_count; ++wi) {
      const std::uint32_t first = f.weaks[wi].first_node;
      const std::uint32_t end =
          wi + 1 < f.weaks.size() ? f.weaks[wi + 1].first_node : static_cast<std::uint32_t>(f.nodes.size());
      for (std::uint32_t ni = first; ni < end; ++ni)
        fs.tabled = fs.tabled && f.nodes[ni].rect_count <= 3;
      const DetectorNode& n = f.nodes[first];
      fs.stumps = fs.stumps && first + 1 == end && n.left <= 0 && n.right <= 0;
    }
    fs.stumps = fs.stumps && fs.tabled;
    f.stages.push_back(fs);
  }
}

// One node of a tabled stage with everything its evaluation and painting read, its offsets
// for one stride of the integral images: up to three rectangles (missing ones have weight 0
// and offsets 0, adding ±0 to the value, which moves no comparison), the branch and, for
// children that are leaves, the leaf values.
struct TableNode {
  std::uint32_t corner[3][4];  // + − − + into the upright or the rotated integral image
  float weight[3];
  float threshold;
  std::int32_t child[2];  // below the threshold, at or above it: > 0 a later node, else a leaf
  float leaf[2];
  std::uint32_t tilted;   // 1: the corners are in the rotated image
  std::uint32_t paint_first, paint_count;  // into the table's paint list
};

// What a firing node adds to the difference array: its rectangles' corners (a rotated one's
// rows each a rectangle of its own) with coinciding ones merged and zero sums dropped; the
// sums wrap, so any order gives the same bits.
struct PaintAt {
  std::uint32_t at;
  std::uint32_t add;
};

// The paint lists of a stage whose longest list has at most this many entries are padded to
// that length with additions of 0, so that painting a split is a loop of the same length all
// through the stage: a length that varies from split to split mispredicts at the loop's end.
constexpr std::uint32_t kMaxPaintRun = 12;

// A single split of R upright rectangles, only what its evaluation reads; its leaves in units
// of its stage's smallest last bit, as the one below the threshold and what firing adds to
// it (selected by a mask: a branch would mispredict).
template <std::uint32_t R>
struct Stump {
  std::uint32_t corner[R][4];
  float weight[R];
  float threshold;
  std::int64_t below, firing;
  std::int64_t leaf(bool fires) const { return below + (firing & -static_cast<std::int64_t>(fires)); }
};

// A stage of single splits of upright rectangles whose stage sums are exact whatever the order
// of their leaves: every leaf a multiple of the smallest leaf's last bit, their magnitudes
// adding up below 2^53 of those. Such a stage is evaluated with its two-rectangle splits first
// and its three-rectangle ones after them, and when it paints nothing it stops as soon as the
// leaves left can no longer change its outcome.
struct ExactStage {
  bool on = false;
  std::uint32_t first2 = 0, count2 = 0;  // into Tables::stumps2
  std::uint32_t first3 = 0, count3 = 0;  // into Tables::stumps3
  std::uint32_t paint2 = 0, paint3 = 0;  // into Tables::exact_paint, `run` entries a split
  std::uint32_t run = 0;
  std::uint32_t bounds = 0;  // into Tables::most and least, count2 + count3 + 1 entries
  // The stage passes when its sum of leaf units reaches this: the threshold in those units,
  // rounded up.
  std::int64_t threshold = 0;
  std::int64_t below = 0;  // every split's leaf below its threshold, added
};

struct Tables {
  std::vector<TableNode> nodes;  // parallel to DetectorCascade::nodes; entries of untabled stages unused
  std::vector<PaintAt> paint;
  std::vector<std::uint32_t> paint_run;  // per stage: the padded length, or 0
  std::vector<ExactStage> exact;         // per stage
  std::vector<Stump<2>> stumps2;
  std::vector<Stump<3>> stumps3;
  std::vector<PaintAt> exact_paint;
  // Per exact stage and evaluated split k: the most and the least the leaves from k on add.
  std::vector<std::int64_t> most, least;
  // The first stage is exact and no exact stage has more than kMaxLaneSplits splits.
  bool lanes_fit = false;
  std::uint32_t stride = 0;
};

// Whether any order of adding one leaf of each weak classifier in doubles gives the same sum:
// all partial sums are then multiples of the smallest last bit below 2^53 of them, so exact.
// `low` becomes that bit's exponent.
bool sums_exact(std::span<const std::array<float, 2>> leaves, int& low) {
  low = INT_MAX;
  for (const auto& pair : leaves)
    for (const float v : pair) {
      if (!std::isfinite(v)) return false;
      if (v == 0.0f) continue;
      int e = 0;
      std::frexp(v, &e);
      low = std::min(low, e - std::numeric_limits<float>::digits);
    }
  if (low == INT_MAX) {
    low = 0;
    return true;
  }
  double units = 0.0;  // exact while below 2^53
  for (const auto& pair : leaves) {
    units += std::ldexp(std::max(std::fabs(pair[0]), std::fabs(pair[1])), -low);
    if (!(units < 0x1p53)) return false;
  }
  return true;
}

// The exact stages' tables from the node tables (their offsets at the same stride).
void exact_stages(const DetectorCascade& f, Tables& t) {
  t.exact.assign(f.stages.size(), ExactStage{});
  t.stumps2.clear();
  t.stumps3.clear();
  t.exact_paint.clear();
  t.most.clear();
  t.least.clear();
  std::vector<std::array<float, 2>> leaves;
  for (std::size_t si = 0; si < f.stages.size(); ++si) {
    const DetectorStage& st = f.stages[si];
    if (!st.stumps || st.weak_count == 0) continue;
    const std::uint32_t run = t.paint_run[si];
    leaves.clear();
    bool upright = true, paints_fit = true;
    for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
      const std::uint32_t ni = f.weaks[wi].first_node;
      const TableNode& n = t.nodes[ni];
      upright = upright && n.tilted == 0;
      // A stage whose lists were left unpadded is left to the node tables.
      paints_fit = paints_fit && (n.paint_count == run || (run == 0 && n.paint_count == 0));
      leaves.push_back({n.leaf[0], n.leaf[1]});
    }
    int low = 0;
    if (!upright || !paints_fit || !sums_exact(leaves, low)) continue;
    // Leaves and threshold in units of 2^low; the sums stay below 2^53 units, so a threshold
    // beyond ±2^62 units is as good as that.
    auto units = [low](float v) { return static_cast<std::int64_t>(std::ldexp(static_cast<double>(v), -low)); };
    const double thr = std::ceil(std::ldexp(static_cast<double>(st.threshold), -low));
    ExactStage& e = t.exact[si];
    e.threshold = !(std::fabs(thr) < 0x1p62) ? (thr > 0 ? std::int64_t{1} << 62 : -(std::int64_t{1} << 62))
                                             : static_cast<std::int64_t>(thr);
    e.on = true;
    e.run = run;
    e.first2 = static_cast<std::uint32_t>(t.stumps2.size());
    e.first3 = static_cast<std::uint32_t>(t.stumps3.size());
    std::vector<const TableNode*> order2, order3;
    for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
      const std::uint32_t ni = f.weaks[wi].first_node;
      (f.nodes[ni].rect_count <= 2 ? order2 : order3).push_back(&t.nodes[ni]);
    }
    auto add_paint = [&](const TableNode& n) {
      // The padding adds 0 at the list's own cells in turn, so that no two additions in a
      // row wait on one cell.
      const PaintAt* list = t.paint.data() + n.paint_first;
      std::uint32_t real = 0;
      while (real < run && list[real].add != 0) ++real;
      for (std::uint32_t k = 0; k < run; ++k)
        t.exact_paint.push_back(k < real ? list[k] : PaintAt{list[real == 0 ? 0 : k % real].at, 0u});
    };
    // Each split as a stump of its rectangle count, and its paint.
    auto add_stumps = [&]<std::uint32_t R>(const std::vector<const TableNode*>& order,
                                           std::vector<Stump<R>>& out) {
      for (const TableNode* n : order) {
        Stump<R> stump{};
        for (std::uint32_t k = 0; k < R; ++k) {
          std::copy_n(n->corner[k], 4, stump.corner[k]);
          stump.weight[k] = n->weight[k];
        }
        stump.threshold = n->threshold;
        stump.below = units(n->leaf[0]);
        stump.firing = units(n->leaf[1]) - stump.below;
        out.push_back(stump);
        add_paint(*n);
      }
    };
    e.paint2 = static_cast<std::uint32_t>(t.exact_paint.size());
    add_stumps(order2, t.stumps2);
    e.paint3 = static_cast<std::uint32_t>(t.exact_paint.size());
    add_stumps(order3, t.stumps3);
    e.count2 = static_cast<std::uint32_t>(order2.size());
    e.count3 = static_cast<std::uint32_t>(order3.size());
    for (std::uint32_t k = 0; k < e.count2; ++k) e.below += t.stumps2[e.first2 + k].below;
    for (std::uint32_t k = 0; k < e.count3; ++k) e.below += t.stumps3[e.first3 + k].below;
    // What the leaves from each split on can add at most and at least, in evaluation order.
    e.bounds = static_cast<std::uint32_t>(t.most.size());
    const std::size_t n = order2.size() + order3.size();
    t.most.resize(t.most.size() + n + 1, 0);
    t.least.resize(t.least.size() + n + 1, 0);
    for (std::size_t k = n; k-- > 0;) {
      const TableNode& node = *(k < order2.size() ? order2[k] : order3[k - order2.size()]);
      const std::int64_t a = units(node.leaf[0]), b = units(node.leaf[1]);
      t.most[e.bounds + k] = t.most[e.bounds + k + 1] + std::max(a, b);
      t.least[e.bounds + k] = t.least[e.bounds + k + 1] + std::min(a, b);
    }
  }
  t.lanes_fit = !t.exact.empty() && t.exact[0].on;
  for (const ExactStage& e : t.exact)
    t.lanes_fit = t.lanes_fit && e.count2 + e.count3 <= kMaxLaneSplits;
}

// The node tables at the window's own stride (cw + 1). Without `keep_nodes`, when every stage
// is exact, only the exact stages' tables are kept: no kernel that reads those reads the nodes
// of an exact stage, and they would be half the tables, moved to every wave's stride.
void window_tables(const DetectorCascade& f, Tables& t, bool keep_nodes) {
  const std::uint32_t stride = f.cw + 1;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return y * stride + x; };
  t.stride = stride;
  t.nodes.assign(f.nodes.size(), TableNode{});
  t.paint.clear();
  std::vector<PaintAt> raw;
  std::vector<bool> tabled(f.nodes.size(), false);
  for (const DetectorStage& st : f.stages) {
    if (!st.tabled) continue;
    const std::uint32_t end = st.first_weak + st.weak_count;
    const std::uint32_t n0 = f.weaks[st.first_weak].first_node;
    const std::uint32_t n1 = end < f.weaks.size() ? f.weaks[end].first_node
                                                  : static_cast<std::uint32_t>(f.nodes.size());
    for (std::uint32_t ni = n0; ni < n1; ++ni) tabled[ni] = true;
  }
  for (std::uint32_t wi = 0; wi < f.weaks.size(); ++wi) {
    const DetectorWeak& w = f.weaks[wi];
    const std::uint32_t end = wi + 1 < f.weaks.size() ? f.weaks[wi + 1].first_node
                                                      : static_cast<std::uint32_t>(f.nodes.size());
    for (std::uint32_t ni = w.first_node; ni < end; ++ni) {
      if (!tabled[ni]) continue;
      const DetectorNode& n = f.nodes[ni];
      TableNode& s = t.nodes[ni];
      raw.clear();
      auto corner4 = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
                         std::uint32_t p) {
        raw.push_back({at(x0, y0), p});
        raw.push_back({at(x1, y0), 0u - p});
        raw.push_back({at(x0, y1), 0u - p});
        raw.push_back({at(x1, y1), p});
      };
      for (std::uint32_t k = 0; k < n.rect_count; ++k) {
        const DetectorRect& r = f.rects[n.first_rect + k];
        std::uint32_t* o = s.corner[k];
        if (n.tilted) {
          o[0] = at(r.x, r.y);
          o[1] = at(r.x - r.h, r.y + r.h);
          o[2] = at(r.x + r.w, r.y + r.w);
          o[3] = at(r.x + r.w - r.h, r.y + r.w + r.h);
          // The rotated rectangle's pixels, one run per row (see detector::tilted_sum).
          for (std::uint32_t dy = 0; dy < r.w + r.h; ++dy) {
            const std::int64_t lo =
                std::max<std::int64_t>(-std::int64_t{dy} - 1, std::int64_t{dy} - 2 * r.h);
            const std::int64_t hi =
                std::min<std::int64_t>(2 * std::int64_t{r.w} - 2 - dy, std::int64_t{dy} - 1);
            if (lo > hi) continue;
            corner4(static_cast<std::uint32_t>(r.x + lo), static_cast<std::uint32_t>(r.x + hi + 1),
                    r.y + dy, r.y + dy + 1, r.paint);
          }
        } else {
          o[0] = at(r.x, r.y);
          o[1] = at(r.x + r.w, r.y);
          o[2] = at(r.x, r.y + r.h);
          o[3] = at(r.x + r.w, r.y + r.h);
          if (r.w != 0 && r.h != 0) corner4(r.x, r.x + r.w, r.y, r.y + r.h, r.paint);
        }
        s.weight[k] = r.weight;
      }
      std::sort(raw.begin(), raw.end(), [](const PaintAt& a, const PaintAt& b) { return a.at < b.at; });
      s.paint_first = static_cast<std::uint32_t>(t.paint.size());
      for (std::size_t j = 0; j < raw.size();) {
        PaintAt m{raw[j].at, 0u};
        for (; j < raw.size() && raw[j].at == m.at; ++j) m.add += raw[j].add;
        if (m.add != 0) t.paint.push_back(m);
      }
      s.paint_count = static_cast<std::uint32_t>(t.paint.size()) - s.paint_first;
      s.threshold = n.threshold;
      s.tilted = n.tilted ? 1u : 0u;
      s.child[0] = n.left;
      s.child[1] = n.right;
      for (int k = 0; k < 2; ++k)
        s.leaf[k] = s.child[k] <= 0 ? f.leaves[w.first_leaf + static_cast<std::uint32_t>(-s.child[k])]
                                    : 0.0f;
    }
  }
  // Padding: each stage's lists rebuilt at the end of the list, padded to its longest.
  t.paint_run.assign(f.stages.size(), 0);
  for (std::size_t si = 0; si < f.stages.size(); ++si) {
    const DetectorStage& st = f.stages[si];
    if (!st.tabled || st.weak_count == 0) continue;
    const std::uint32_t n0 = f.weaks[st.first_weak].first_node;
    const std::uint32_t end = st.first_weak + st.weak_count;
    const std::uint32_t n1 = end < f.weaks.size() ? f.weaks[end].first_node
                                                  : static_cast<std::uint32_t>(f.nodes.size());
    std::uint32_t run = 0;
    for (std::uint32_t ni = n0; ni < n1; ++ni) run = std::max(run, t.nodes[ni].paint_count);
    if (run == 0 || run > kMaxPaintRun) continue;
    t.paint_run[si] = run;
    for (std::uint32_t ni = n0; ni < n1; ++ni) {
      TableNode& s = t.nodes[ni];
      const std::uint32_t first = static_cast<std::uint32_t>(t.paint.size());
      for (std::uint32_t k = 0; k < s.paint_count; ++k) t.paint.push_back(t.paint[s.paint_first + k]);
      const std::uint32_t pad_at = s.paint_count != 0 ? t.paint[s.paint_first].at : 0u;
      for (std::uint32_t k = s.paint_count; k < run; ++k) t.paint.push_back({pad_at, 0u});
      s.paint_first = first;
      s.paint_count = run;
    }
  }
  // The lists again without the ones the padding replaced.
  std::vector<PaintAt> kept;
  for (TableNode& s : t.nodes) {
    const std::uint32_t first = static_cast<std::uint32_t>(kept.size());
    kept.insert(kept.end(), t.paint.begin() + s.paint_first, t.paint.begin() + s.paint_first + s.paint_count);
    s.paint_first = first;
  }
  t.paint = std::move(kept);
  exact_stages(f, t);
  if (!keep_nodes && std::all_of(t.exact.begin(), t.exact.end(), [](const ExactStage& e) { return e.on; })) {
    t.nodes.clear();
    t.nodes.shrink_to_fit();
    t.paint.clear();
  }
  t.paint.shrink_to_fit();
  t.stumps2.shrink_to_fit();
  t.stumps3.shrink_to_fit();
  t.exact_paint.shrink_to_fit();
  t.most.shrink_to_fit();
  t.least.shrink_to_fit();
}

// Part `part` of `parts` of the tables moved from integral images of stride `from` to ones of
// stride `to`, in place: an offset decodes into its row and column at any stride above the
// window's width. The caller sets t.stride once every part is done.
void restride(Tables& t, std::uint32_t from, std::uint32_t to, std::size_t part = 0,
              std::size_t parts = 1) {
  if (from == to) return;
  auto move = [&](std::uint32_t o) { return o / from * to + o % from; };
  const auto share = [&](auto& v) {
    const std::size_t n = v.size();
    return std::span(v).subspan(n * part / parts, n * (part + 1) / parts - n * part / parts);
  };
  for (TableNode& s : share(t.nodes))
    for (auto& c : s.corner)
      for (std::uint32_t& o : c) o = move(o);
  for (PaintAt& p : share(t.paint)) p.at = move(p.at);
  for (Stump<2>& s : share(t.stumps2))
    for (auto& c : s.corner)
      for (std::uint32_t& o : c) o = move(o);
  for (Stump<3>& s : share(t.stumps3))
    for (auto& c : s.corner)
      for (std::uint32_t& o : c) o = move(o);
  for (PaintAt& p : share(t.exact_paint)) p.at = move(p.at);
}

struct DetectorLevel {
  double factor = 1.0;
  float factor32 = 1.0f;
  std::uint32_t width = 0, height = 0;  // resized frame
  std::uint32_t win_w = 0, win_h = 0;   // window in frame pixels
  std::uint32_t step = 2;
  std::uint32_t x_end = 0, y_end = 0;   // positions below these
  // Row stride of its integral images and difference array: that of the widest level of its
  // wave, so that one node table serves the whole wave.
  std::uint32_t stride = 0;
  bool scanned() const { return x_end != 0 && y_end != 0; }
};

std::uint32_t round_f32(float v) { return static_cast<std::uint32_t>(std::nearbyint(v)); }

void plan_pyramid(const DetectorCascade& f, std::uint32_t W, std::uint32_t H, const DetectorOptions& o,
                 std::vector<DetectorLevel>& levels) {
  QV_CHECK_MSG(std::isfinite(o.scale_factor) && o.scale_factor > 1.0,
               "the scale factor must be above 1, not " << o.scale_factor);
  levels.clear();
  if (W + 1 <= f.cw) return;
  for (double fac = 1.0;; fac *= o.scale_factor) {
    const double lw = std::nearbyint(W / fac), lh = std::nearbyint(H / fac);
    const double ww = std::nearbyint(f.cw * fac), wh = std::nearbyint(f.ch * fac);
    if (lw < f.cw || lh < f.ch || ww > W || wh > H) break;
    if (ww < o.min_size || wh < o.min_size) continue;
    DetectorLevel l;
    l.factor = fac;
    l.factor32 = static_cast<float>(fac);
    l.width = round_f32(static_cast<float>(W) / l.factor32);
    l.height = round_f32(static_cast<float>(H) / l.factor32);
    l.win_w = round_f32(static_cast<float>(f.cw) * l.factor32);
    l.win_h = round_f32(static_cast<float>(f.ch) * l.factor32);
    l.step = fac >= 2.0 ? 1 : 2;
    levels.push_back(l);
  }
  if (levels.empty()) return;
  // As many stripes of rows as the first level used is 32-column blocks wide.
  const std::uint32_t first_w = std::max(levels[0].width + 1, f.cw) - f.cw;
  const std::uint32_t stripes = std::max((first_w + 31) / 32, 1u);
  for (DetectorLevel& l : levels) {
    if (l.width < f.cw || l.height < f.ch) continue;
    l.x_end = l.width + 1 - f.cw;
    const std::uint32_t rows = l.height + 1 - f.ch;
    const std::uint32_t stripe = std::max((rows / l.step + stripes - 1) / stripes, 1u) * l.step;
    l.y_end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{stripes} * stripe, rows));
  }
}


// Grown to exactly what is asked: a doubled capacity would stay unused and count as memory.
template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() >= n) return;
  v.reserve(n);
  v.resize(n);
}

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The buffers of one level being scanned, reused by the levels of later waves and frames.
struct DetectorLevelBuffers {
  // The resized frame, its integral images and its difference array ((height + 1) rows of
  // the wave's stride, then its sums down the columns): parts of the scan's arenas, carved anew
  // for each wave, so that the memory is that of the largest wave rather than the sum of the
  // largest level in each place of a wave.
  std::span<std::uint8_t> pixels;
  std::span<std::uint32_t> sum, squares, drawn;
  std::vector<std::uint32_t> tilted, wide;  // the rotated integral image, its working rows
  StageCounts stages_run;  // per position, when depth is asked for
  std::vector<std::uint32_t> col_of, row_of;  // frame column and row to level column and row
  std::vector<std::uint32_t> col_start;  // per level column the first frame column taking it
  detector::ResizeScratch resize;
  std::array<common::SpinLock, kMergeLocks> merge;  // stripes of `drawn` while bands add into it
  // What the level's tasks of its wave have still to do: its resize's taps before its pieces
  // of rows, its preparation (whole, or its pieces and the rest) before the fold, bands.
  std::atomic<std::uint32_t> taps_left{0}, prep_left{0}, bands_left{0};
  // Pieces of rows finished, top to bottom (each takes the finished row above it), which a
  // band waits for as far down as its windows read; the rows of each piece.
  std::atomic<std::uint32_t> pieces_done{0};
  std::uint32_t piece_rows = 0, pieces = 0;
  // Which pieces are summed along their rows, and the sums down the columns: the next piece
  // to take them (times 2) plus 1 while a thread is adding them, so that whichever thread
  // finds the next piece ready takes it and no piece's task waits for the one above.
  std::unique_ptr<std::atomic<std::uint8_t>[]> rows_done;
  std::uint32_t rows_done_size = 0;
  std::atomic<std::uint32_t> columns{0};
  // Once its bands are done (bands_done), the running sums of its difference array down the
  // columns, in strips of kSumStrip columns that the wave's folds share out: the next to take,
  // and those not yet done.
  std::atomic<std::uint32_t> bands_done{0}, strips_next{0}, strips_left{0};
  std::size_t bytes() const {
    return bytes_of(tilted) + bytes_of(wide) + stages_run.bytes() + bytes_of(col_of) + bytes_of(row_of) + bytes_of(col_start) +
           bytes_of(resize.index_x) * 6 + bytes_of(resize.r0) * 2 + rows_done_size;
  }
};

// What one band of one level found: windows and detections. Its paint goes to the level.
struct DetectorBand {
  std::uint32_t level = 0;  // in the plan
  std::uint32_t y0 = 0, y1 = 0;  // position rows [y0, y1)
  WindowCounts counts;
  std::uint64_t positions = 0;
  std::uint64_t evaluations = 0;  // weak classifiers of the stages run
  std::vector<Box> boxes;
};

// What a task needs for itself: a band's difference array, a widened level row.
struct Slot {
  std::vector<std::uint32_t> diff;
  bool diff_zero = true;  // every cell of `diff` is 0 (a band clears what it added)
  std::vector<std::uint32_t> row_diff, row_sums;
  std::vector<std::int32_t> wide_depth;
  detector::ResizeScratch resize;
  std::size_t bytes() const {
    return bytes_of(diff) + bytes_of(row_diff) + bytes_of(row_sums) + bytes_of(wide_depth) +
           bytes_of(resize.index_x) * 6 + bytes_of(resize.r0) * 2;
  }
};

// Rows or columns [a, b) of one level: a piece of its preparation on many threads.
struct LevelPiece {
  std::uint32_t level, a, b;
};

// One task of a wave: a level prepared whole, a piece of its rows, the rest of its
// preparation, the node table, a band, a band of frame rows folded.
struct WaveTask {
  enum Kind : std::uint8_t { Prepare, Rows, Rest, Tables, Band, Fold } kind;
  std::uint32_t index;  // of the level, piece, band or frame band
};

// Everything a band's evaluation reads.
struct BandJob {
  const DetectorCascade& f;
  const Tables& tables;  // at the level's stride
  const DetectorLevel& l;
  const DetectorLevelBuffers& lb;
  DetectorBand& band;
  std::uint32_t* diff;  // the difference array's row band.y0, stride l.width + 1
  StageCountsOut stages_run;  // unset unless depth is asked for
  std::uint32_t frame_w, frame_h;
};

// Window evaluation. kTables: stages whose nodes have at most three rectangles go through the
// level's node tables with deferred painting; otherwise every node is evaluated and painted
// rectangle by rectangle from the flat cascade, the plain form the tables are checked against.
template <bool kTables, bool kExact>
class Evaluator {
 public:
  explicit Evaluator(const BandJob& j)
      : f_(j.f), t_(j.tables), lb_(j.lb), diff_(j.diff), y0_(j.band.y0), stride_(j.l.stride) {}

  // Stages run by the window at (x, y) (0: rejected for low contrast) and whether all passed.
  std::uint32_t run(std::uint32_t x, std::uint32_t y, bool& accepted) {
    accepted = false;
    const std::uint32_t A = (f_.cw - 2) * (f_.ch - 2);
    const std::uint32_t S = rect_sum(lb_.sum.data(), x + 1, y + 1, f_.cw - 2, f_.ch - 2);
    const std::uint32_t Q = rect_sum(lb_.squares.data(), x + 1, y + 1, f_.cw - 2, f_.ch - 2);
    const detector::WindowNorm wn = detector::window_norm(A, S, Q);
    if (wn.low_contrast) return 0;
    norm_ = wn.factor;
    return run_from(0, x, y, wn.factor, accepted);
  }

  // The same for a window of normalisation `norm` that has passed the stages before `first`.
  std::uint32_t run_from(std::uint32_t first, std::uint32_t x, std::uint32_t y, float norm,
                         bool& accepted) {
    accepted = false;
    norm_ = norm;
    const std::size_t origin = std::size_t{y} * stride_ + x;
    const std::size_t paint_origin = std::size_t{y - y0_} * stride_ + x;
    base_[0] = lb_.sum.data() + origin;
    base_[1] = (f_.any_tilted ? lb_.tilted.data() : lb_.sum.data()) + origin;
    if (diff_ != nullptr) paint_ = diff_ + paint_origin;
    for (std::uint32_t si = first; si < f_.stages.size(); ++si) {
      const DetectorStage& st = f_.stages[si];
      double sum = 0.0;
      evaluations_ += st.weak_count;
      if (kExact && t_.exact[si].on) {
        if (!exact_stage(t_.exact[si], st)) return si + 1;
        continue;
      }
      if (kTables && st.stumps) {
        sum = st.paints ? stump_stage<true>(st) : stump_stage<false>(st);
      } else if (kTables && st.tabled) {
        sum = st.paints ? tree_stage<true>(st) : tree_stage<false>(st);
      } else {
        sum = node_stage(st, origin, x, y);
      }
      if (sum < st.threshold) return si + 1;
    }
    accepted = true;
    return static_cast<std::uint32_t>(f_.stages.size());
  }

  std::uint64_t evaluations() const { return evaluations_; }
  void add_evaluations(std::uint64_t n) { evaluations_ += n; }

 private:
  float value(const TableNode& w) const {
    const std::uint32_t* t = base_[w.tilted];
    float v = 0.0f;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t* o = w.corner[k];
      const std::uint32_t r = t[o[0]] - t[o[1]] - t[o[2]] + t[o[3]];
      v = v + w.weight[k] * static_cast<float>(static_cast<std::int32_t>(r));
    }
    return v;
  }

  template <std::uint32_t R>
  [[gnu::always_inline]] float value(const Stump<R>& w) const {
    const std::uint32_t* t = base_[0];
    float v = 0.0f;
    for (std::uint32_t k = 0; k < R; ++k) {
      const std::uint32_t* o = w.corner[k];
      const std::uint32_t r = t[o[0]] - t[o[1]] - t[o[2]] + t[o[3]];
      v = v + w.weight[k] * static_cast<float>(static_cast<std::int32_t>(r));
    }
    return v;
  }

  // Whether the window passes an exact stage.
  bool exact_stage(const ExactStage& e, const DetectorStage& st) {
    if (!st.paints) return exact_decide(e);
    std::int64_t sum = 0;
    switch (e.run) {
#define QV_EXACT_RUN(n) \
  case n: exact_paint_stage<n>(e, sum); break;
      QV_EXACT_RUN(0) QV_EXACT_RUN(1) QV_EXACT_RUN(2) QV_EXACT_RUN(3) QV_EXACT_RUN(4)
      QV_EXACT_RUN(5) QV_EXACT_RUN(6) QV_EXACT_RUN(7) QV_EXACT_RUN(8) QV_EXACT_RUN(9)
      QV_EXACT_RUN(10) QV_EXACT_RUN(11) QV_EXACT_RUN(12)
#undef QV_EXACT_RUN
      default: break;
    }
    return sum >= e.threshold;
  }

  template <std::uint32_t kRun>
  void exact_paint_stage(const ExactStage& e, std::int64_t& sum) {
    exact_splits<2, kRun>(t_.stumps2.data() + e.first2, e.count2, t_.exact_paint.data() + e.paint2, sum);
    exact_splits<3, kRun>(t_.stumps3.data() + e.first3, e.count3, t_.exact_paint.data() + e.paint3, sum);
  }

  // Splits of one kind; the ones that fire are noted, 64 at a time, and painted after them,
  // each a fixed run of additions.
  template <std::uint32_t R, std::uint32_t kRun>
  void exact_splits(const Stump<R>* s, std::uint32_t count, const PaintAt* paint, std::int64_t& sum) {
    for (std::uint32_t i0 = 0; i0 < count; i0 += 64) {
      const std::uint32_t n = std::min<std::uint32_t>(64, count - i0);
      std::uint64_t fired = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const Stump<R>& w = s[i0 + i];
        const bool fires = !(value(w) * norm_ < w.threshold);
        sum += w.leaf(fires);
        fired |= std::uint64_t{fires} << i;
      }
      if constexpr (kRun != 0) {
        std::uint32_t* const out = paint_;
        const PaintAt* const p0 = paint + std::size_t{i0} * kRun;
        while (fired != 0) {
          const PaintAt* p = p0 + std::size_t{static_cast<std::uint32_t>(std::countr_zero(fired))} * kRun;
          for (std::uint32_t j = 0; j < kRun; ++j) out[p[j].at] += p[j].add;
          fired &= fired - 1;
        }
      }
    }
  }

  // A stage that paints nothing, stopped in groups of eight splits once its outcome is known.
  bool exact_decide(const ExactStage& e) {
    const std::int64_t* most = t_.most.data() + e.bounds;
    const std::int64_t* least = t_.least.data() + e.bounds;
    const std::int64_t thr = e.threshold;
    std::int64_t sum = 0;
    std::uint32_t k = 0;
    auto splits = [&]<std::uint32_t R>(const Stump<R>* s, std::uint32_t count) -> int {
      for (std::uint32_t i0 = 0; i0 < count; i0 += 8) {
        const std::uint32_t n = std::min<std::uint32_t>(8, count - i0);
        for (std::uint32_t i = 0; i < n; ++i) {
          const Stump<R>& w = s[i0 + i];
          sum += w.leaf(!(value(w) * norm_ < w.threshold));
        }
        k += n;
        if (sum + most[k] < thr) return -1;
        if (sum + least[k] >= thr) return 1;
      }
      return 0;
    };
    int r = splits(t_.stumps2.data() + e.first2, e.count2);
    if (r == 0) r = splits(t_.stumps3.data() + e.first3, e.count3);
    if (r == 0) return sum >= thr;
    return r > 0;
  }

  // A stage of single splits; the splits that fire are noted, 64 at a time, and painted
  // after them: stores that wait on each split's comparison would fill the store buffer.
  template <bool kPaint>
  double stump_stage(const DetectorStage& st) {
    const TableNode* s = t_.nodes.data() + f_.weaks[st.first_weak].first_node;
    double sum = 0.0;
    for (std::uint32_t i0 = 0; i0 < st.weak_count; i0 += 64) {
      const std::uint32_t n = std::min<std::uint32_t>(64, st.weak_count - i0);
      std::uint64_t fired = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        const TableNode& w = s[i0 + i];
        const bool fires = !(value(w) * norm_ < w.threshold);
        sum += w.leaf[fires ? 1 : 0];
        fired |= std::uint64_t{fires} << i;
      }
      if constexpr (kPaint) {
        while (fired != 0) {
          const TableNode& w = s[i0 + static_cast<std::uint32_t>(std::countr_zero(fired))];
          paint(w);
          fired &= fired - 1;
        }
      }
    }
    return sum;
  }

  // A stage of trees, node by node through the tables; firing nodes painted in batches.
  template <bool kPaint>
  double tree_stage(const DetectorStage& st) {
    double sum = 0.0;
    const TableNode* fired[64];
    std::uint32_t n_fired = 0;
    for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
      const TableNode* nodes = t_.nodes.data() + f_.weaks[wi].first_node;
      std::int32_t idx = 0;
      for (;;) {
        const TableNode& w = nodes[idx];
        const std::uint32_t fires = !(value(w) * norm_ < w.threshold) ? 1u : 0u;
        if constexpr (kPaint) {
          fired[n_fired] = &w;
          n_fired += fires;
          if (n_fired == 64) {
            for (const TableNode* p : fired) paint(*p);
            n_fired = 0;
          }
        }
        idx = w.child[fires];
        if (idx <= 0) {
          sum += w.leaf[fires];
          break;
        }
      }
    }
    if constexpr (kPaint)
      for (std::uint32_t i = 0; i < n_fired; ++i) paint(*fired[i]);
    return sum;
  }

  void paint(const TableNode& w) const {
    const PaintAt* p = t_.paint.data() + w.paint_first;
    for (std::uint32_t j = 0; j < w.paint_count; ++j) paint_[p[j].at] += p[j].add;
  }

  double node_stage(const DetectorStage& st, std::size_t origin, std::uint32_t x, std::uint32_t y) {
    double sum = 0.0;
    for (std::uint32_t wi = st.first_weak; wi < st.first_weak + st.weak_count; ++wi) {
      const DetectorWeak& w = f_.weaks[wi];
      std::int32_t idx = 0;
      do {
        const DetectorNode& node = f_.nodes[w.first_node + static_cast<std::uint32_t>(idx)];
        const float value = feature(node, origin) * norm_;
        if (value < node.threshold) {
          idx = node.left;
        } else {
          idx = node.right;
          if (st.paints) paint_rects(node, x, y);
        }
      } while (idx > 0);
      sum += f_.leaves[w.first_leaf + static_cast<std::uint32_t>(-idx)];
    }
    return sum;
  }

  std::uint32_t rect_sum(const std::uint32_t* t, std::uint32_t x, std::uint32_t y,
                         std::uint32_t w, std::uint32_t h) const {
    const std::uint32_t* top = t + std::size_t{y} * stride_ + x;
    const std::uint32_t* bottom = top + std::size_t{h} * stride_;
    return top[0] - top[w] - bottom[0] + bottom[w];
  }

  float feature(const DetectorNode& node, std::size_t origin) const {
    const std::uint32_t* t = (node.tilted ? lb_.tilted.data() : lb_.sum.data()) + origin;
    float v = 0.0f;
    for (std::uint32_t k = 0; k < node.rect_count; ++k) {
      const DetectorRect& r = f_.rects[node.first_rect + k];
      const std::uint32_t s =
          node.tilted ? t[at(r.x, r.y)] - t[at(r.x - r.h, r.y + r.h)] -
                            t[at(r.x + r.w, r.y + r.w)] + t[at(r.x + r.w - r.h, r.y + r.w + r.h)]
                      : rect_sum(t, r.x, r.y, r.w, r.h);
      v = v + r.weight * static_cast<float>(static_cast<std::int32_t>(s));
    }
    return v;
  }

  std::size_t at(std::uint32_t x, std::uint32_t y) const { return std::size_t{y} * stride_ + x; }

  // Adds `v` over rows [y0, y1) and columns [x0, x1) of the band's difference array.
  void add(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
           std::uint32_t v) {
    const std::size_t r0 = std::size_t{y0 - y0_} * stride_;
    const std::size_t r1 = std::size_t{y1 - y0_} * stride_;
    diff_[r0 + x0] += v;
    diff_[r0 + x1] -= v;
    diff_[r1 + x0] -= v;
    diff_[r1 + x1] += v;
  }

  void paint_rects(const DetectorNode& node, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t k = node.first_rect; k < node.first_rect + node.rect_count; ++k) {
      const DetectorRect& r = f_.rects[k];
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

  const DetectorCascade& f_;
  const Tables& t_;
  const DetectorLevelBuffers& lb_;
  std::uint32_t* diff_;
  std::uint32_t y0_;
  std::size_t stride_;
  float norm_ = 1.0f;
  const std::uint32_t* base_[2] = {nullptr, nullptr};
  std::uint32_t* paint_ = nullptr;
  std::uint64_t evaluations_ = 0;
};

#if QV_HAVE_AVX512_COPIES
// Sixteen neighbouring positions of one row evaluated side by side: lane j is the window at
// x + j·step. Every lane runs the normalisation and the first stage; the skip after a
// first-stage rejection is then resolved lane by lane, and only the lanes that would have been
// visited count, paint and go on. The lanes of a stage are evaluated together while every
// stage so far is exact; a stage that is not is left to the one-window evaluation.
struct ChunkJob {
  const DetectorCascade* f;
  const Tables* t;
  const std::uint32_t* sum;      // at the first lane's window origin
  const std::uint32_t* squares;  // the same
  std::uint32_t* paint;          // its difference array cell, null when nothing paints
  std::uint32_t stride;
  std::uint32_t lanes;           // valid lanes, 1 to 16
  std::uint16_t* fired;          // scratch, one mask per split of the largest exact stage
  // Out:
  std::uint32_t visited = 0, low = 0, accepted = 0;
  std::uint32_t open = 0;        // lanes still running at `next_stage`, for the one-window evaluation
  std::uint32_t next_stage = 0;
  bool skip_after = false;       // the position after the last lane is skipped
  std::uint64_t evaluations = 0;
  std::uint32_t ran[kLanesPerChunk] = {};
  float norm[kLanesPerChunk] = {};
};

template <std::uint32_t kStep>
QV_TARGET_AVX512 inline __m512i lanes_at(const std::uint32_t* p) {
  if constexpr (kStep == 1) {
    return _mm512_loadu_si512(p);
  } else {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_epi32(_mm512_loadu_si512(p), even, _mm512_loadu_si512(p + 16));
  }
}

template <std::uint32_t kStep>
QV_TARGET_AVX512 inline __m512i lane_rect(const std::uint32_t* t, const std::uint32_t* o) {
  const __m512i a = lanes_at<kStep>(t + o[0]), b = lanes_at<kStep>(t + o[1]);
  const __m512i c = lanes_at<kStep>(t + o[2]), d = lanes_at<kStep>(t + o[3]);
  return _mm512_add_epi32(_mm512_sub_epi32(_mm512_sub_epi32(a, b), c), d);
}

// Splits of one kind for all lanes: each firing mask noted, the firing lanes' leaves added.
template <std::uint32_t kStep, std::uint32_t R>
QV_TARGET_AVX512 inline void lane_splits(const Stump<R>* s, std::uint32_t count,
                                         const std::uint32_t* base, __m512 norm,
                                         std::uint16_t* fired, __m512i& lo, __m512i& hi) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const Stump<R>& w = s[i];
    __m512 v = _mm512_setzero_ps();
    for (std::uint32_t r = 0; r < R; ++r)
      v = _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(w.weight[r]),
                                         _mm512_maskz_cvtepi32_ps(0xFFFF, lane_rect<kStep>(base, w.corner[r]))));
    v = _mm512_mul_ps(v, norm);
    // Fires unless below the threshold (NaN fires, as !(v < t) does).
    const __mmask16 m = _mm512_cmp_ps_mask(v, _mm512_set1_ps(w.threshold), _CMP_NLT_UQ);
    fired[i] = m;
    const __m512i add = _mm512_set1_epi64(w.firing);
    lo = _mm512_mask_add_epi64(lo, static_cast<__mmask8>(m), lo, add);
    hi = _mm512_mask_add_epi64(hi, static_cast<__mmask8>(m >> 8), hi, add);
  }
}

// The lanes that pass exact stage `e`; the stage's firing masks into `fired`.
template <std::uint32_t kStep>
QV_TARGET_AVX512 inline std::uint32_t lane_stage(const Tables& t, const ExactStage& e,
                                                 const std::uint32_t* base, __m512 norm,
                                                 std::uint16_t* fired) {
  __m512i lo = _mm512_set1_epi64(e.below), hi = lo;
  lane_splits<kStep, 2>(t.stumps2.data() + e.first2, e.count2, base, norm, fired, lo, hi);
  lane_splits<kStep, 3>(t.stumps3.data() + e.first3, e.count3, base, norm, fired + e.count2, lo, hi);
  const __m512i thr = _mm512_set1_epi64(e.threshold);
  return static_cast<std::uint32_t>(_mm512_cmpge_epi64_mask(lo, thr)) |
         static_cast<std::uint32_t>(_mm512_cmpge_epi64_mask(hi, thr)) << 8;
}

// Adds the paint of the splits that fired in lanes `lanes`.
template <std::uint32_t kStep, std::uint32_t kRun>
QV_TARGET_AVX512 inline void lane_paint_run(const PaintAt* list, std::uint32_t count,
                                            const std::uint16_t* fired, std::uint32_t lanes,
                                            std::uint32_t* out) {
  for (std::uint32_t k = 0; k < count; ++k) {
    const PaintAt* p = list + std::size_t{k} * kRun;
    for (std::uint32_t m = fired[k] & lanes; m != 0; m &= m - 1) {
      std::uint32_t* o = out + std::size_t{static_cast<std::uint32_t>(std::countr_zero(m))} * kStep;
      for (std::uint32_t j = 0; j < kRun; ++j) o[p[j].at] += p[j].add;
    }
  }
}

template <std::uint32_t kStep>
QV_TARGET_AVX512 inline void lane_paint(const Tables& t, const ExactStage& e,
                                        const std::uint16_t* fired, std::uint32_t lanes,
                                        std::uint32_t* out) {
  const PaintAt* list = t.exact_paint.data() + e.paint2;
  const std::uint32_t count = e.count2 + e.count3;
  switch (e.run) {
#define QV_LANE_RUN(n) \
  case n: return lane_paint_run<kStep, n>(list, count, fired, lanes, out);
    QV_LANE_RUN(1) QV_LANE_RUN(2) QV_LANE_RUN(3) QV_LANE_RUN(4) QV_LANE_RUN(5) QV_LANE_RUN(6)
    QV_LANE_RUN(7) QV_LANE_RUN(8) QV_LANE_RUN(9) QV_LANE_RUN(10) QV_LANE_RUN(11) QV_LANE_RUN(12)
#undef QV_LANE_RUN
    default: return;
  }
}

template <std::uint32_t kStep>
QV_TARGET_AVX512 void lane_chunk(ChunkJob& j) {
  const DetectorCascade& f = *j.f;
  const Tables& t = *j.t;
  const std::size_t stride = j.stride;
  const std::uint32_t valid = j.lanes >= 16 ? 0xFFFFu : (1u << j.lanes) - 1u;
  // The normalisation, in doubles as the one-window form has it.
  const std::size_t c0 = stride + 1, c1 = stride + f.cw - 1;
  const std::size_t c2 = (f.ch - 1) * stride + 1, c3 = (f.ch - 1) * stride + f.cw - 1;
  const std::uint32_t corners[4] = {static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1),
                                    static_cast<std::uint32_t>(c2), static_cast<std::uint32_t>(c3)};
  const __m512i S = lane_rect<kStep>(j.sum, corners);
  const __m512i Q = lane_rect<kStep>(j.squares, corners);
  const double area = static_cast<double>((f.cw - 2) * (f.ch - 2));
  __m256 factors[2];
  std::uint32_t low = 0;
  alignas(64) std::uint32_t sums[2][kLanesPerChunk];
  _mm512_store_si512(sums[0], S);
  _mm512_store_si512(sums[1], Q);
  for (int h = 0; h < 2; ++h) {
    const __m512d s = _mm512_maskz_cvtepu32_pd(0xFF, _mm256_load_si256(reinterpret_cast<const __m256i*>(sums[0] + 8 * h)));
    const __m512d q = _mm512_maskz_cvtepu32_pd(0xFF, _mm256_load_si256(reinterpret_cast<const __m256i*>(sums[1] + 8 * h)));
    const __m512d n = _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(area), q), _mm512_mul_pd(s, s));
    const __mmask8 positive = _mm512_cmp_pd_mask(n, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __m512d inv = _mm512_maskz_div_pd(0xFF, _mm512_set1_pd(1.0), _mm512_maskz_sqrt_pd(0xFF, _mm512_maskz_mov_pd(positive, n)));
    factors[h] = _mm512_maskz_cvtpd_ps(0xFF, inv);
    const __mmask8 flat = _mm512_cmp_pd_mask(_mm512_mul_pd(_mm512_set1_pd(area), _mm512_maskz_cvtps_pd(0xFF, factors[h])),
                                             _mm512_set1_pd(0.1), _CMP_GE_OQ);
    low |= static_cast<std::uint32_t>(static_cast<__mmask8>(~positive | flat)) << (8 * h);
  }
  _mm256_storeu_ps(j.norm, factors[0]);
  _mm256_storeu_ps(j.norm + 8, factors[1]);
  const __m512 norm = _mm512_loadu_ps(j.norm);
  // The first stage for every lane, then the skips it causes.
  const ExactStage& e0 = t.exact[0];
  const std::uint32_t pass0 = lane_stage<kStep>(t, e0, j.sum, norm, j.fired);
  std::uint32_t visited = 0;
  bool skip = false;
  for (std::uint32_t lane = 0; lane < j.lanes; ++lane) {
    if (skip) {
      skip = false;
      continue;
    }
    visited |= 1u << lane;
    skip = !((low >> lane) & 1u) && !((pass0 >> lane) & 1u);
  }
  j.visited = visited;
  j.low = low & visited;
  j.skip_after = skip;
  std::uint32_t alive = visited & ~low & valid;
  for (std::uint32_t lane = 0; lane < 16; ++lane) j.ran[lane] = 0;
  std::uint32_t si = 0;
  for (;;) {
    const DetectorStage& st = f.stages[si];
    if (si != 0) {
      if (alive == 0 || !t.exact[si].on) break;
    }
    const ExactStage& e = t.exact[si];
    const std::uint32_t pass = si == 0 ? pass0 : lane_stage<kStep>(t, e, j.sum, norm, j.fired);
    j.evaluations += std::uint64_t{st.weak_count} * static_cast<std::uint32_t>(std::popcount(alive));
    if (st.paints && j.paint != nullptr) lane_paint<kStep>(t, e, j.fired, alive, j.paint);
    for (std::uint32_t m = alive & ~pass; m != 0; m &= m - 1)
      j.ran[std::countr_zero(m)] = si + 1;
    alive &= pass;
    ++si;
    if (si == f.stages.size()) {
      for (std::uint32_t m = alive; m != 0; m &= m - 1) j.ran[std::countr_zero(m)] = si;
      j.accepted = alive;
      alive = 0;
      break;
    }
  }
  j.open = alive;
  j.next_stage = si;
}
#endif

template <bool kTables, bool kExact>
void scan_band(const BandJob& j) {
  const DetectorCascade& f = j.f;
  const DetectorLevel& l = j.l;
  DetectorBand& band = j.band;
  Evaluator<kTables, kExact> ev(j);
  // Blocks of kBlockColumns position columns, each down all the band's rows, so that the
  // integral and difference rows the windows touch stay in the first-level cache. Each row
  // carries on where its previous block left it (a skipped position may cross the boundary).
  std::uint32_t next[kMaxBandRows];
  const std::uint32_t rows = (band.y1 - band.y0 + l.step - 1) / l.step;
  std::fill_n(next, rows, 0u);
  for (std::uint32_t x0 = 0; x0 < l.x_end; x0 += kBlockColumns) {
    const std::uint32_t x1 = std::min(l.x_end, x0 + kBlockColumns);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = band.y0 + r * l.step;
      std::uint32_t x = next[r];
      for (; x < x1; x += l.step) {
        bool accepted = false;
        const std::uint32_t ran = ev.run(x, y, accepted);
        ++band.positions;
        if (j.stages_run) j.stages_run.set(std::size_t{y} * l.width + x, ran);
        if (accepted) {
          ++band.counts.accepted;
          const std::uint32_t bx = round_f32(static_cast<float>(x) * l.factor32);
          const std::uint32_t by = round_f32(static_cast<float>(y) * l.factor32);
          band.boxes.push_back({static_cast<std::int32_t>(bx), static_cast<std::int32_t>(by),
                                static_cast<std::int32_t>(std::min(l.win_w, j.frame_w - bx)),
                                static_cast<std::int32_t>(std::min(l.win_h, j.frame_h - by))});
        } else {
          ++band.counts.rejected;
          if (ran == 1 && !f.stages.empty()) x += l.step;
        }
      }
      next[r] = x;
    }
  }
  // Back into scan order, row by row: boxes grow with the position along both axes.
  std::sort(band.boxes.begin(), band.boxes.end(),
            [](const Box& a, const Box& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  band.evaluations = ev.evaluations();
}

#if QV_HAVE_AVX512_COPIES
// The band with its rows' positions sixteen at a time (lane_chunk), the windows left open
// carried on one by one.
void scan_band_lanes(const BandJob& j) {
  const DetectorCascade& f = j.f;
  const DetectorLevel& l = j.l;
  DetectorBand& band = j.band;
  if (!j.tables.lanes_fit || (l.step != 1 && l.step != 2)) return scan_band<true, true>(j);
  Evaluator<true, true> ev(j);
  std::uint16_t fired[kMaxLaneSplits];
  const std::size_t stride = l.stride;
  std::uint32_t next[kMaxBandRows];
  const std::uint32_t rows = (band.y1 - band.y0 + l.step - 1) / l.step;
  std::fill_n(next, rows, 0u);
  for (std::uint32_t x0 = 0; x0 < l.x_end; x0 += kBlockColumns) {
    const std::uint32_t x1 = std::min(l.x_end, x0 + kBlockColumns);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t y = band.y0 + r * l.step;
      std::uint32_t x = next[r];
      while (x < x1) {
        const std::uint32_t lanes = std::min(kLanesPerChunk, (x1 - x + l.step - 1) / l.step);
        const std::size_t origin = std::size_t{y} * stride + x;
        ChunkJob c{&f, &j.tables, j.lb.sum.data() + origin, j.lb.squares.data() + origin,
                   j.diff != nullptr ? j.diff + std::size_t{y - band.y0} * stride + x : nullptr,
                   l.stride, lanes, fired};
        if (l.step == 1) {
          lane_chunk<1>(c);
        } else {
          lane_chunk<2>(c);
        }
        ev.add_evaluations(c.evaluations);
        for (std::uint32_t m = c.visited; m != 0; m &= m - 1) {
          const std::uint32_t lane = static_cast<std::uint32_t>(std::countr_zero(m));
          const std::uint32_t xl = x + lane * l.step;
          bool accepted = ((c.accepted >> lane) & 1u) != 0;
          std::uint32_t ran = c.ran[lane];
          if (((c.open >> lane) & 1u) != 0) ran = ev.run_from(c.next_stage, xl, y, c.norm[lane], accepted);
          ++band.positions;
          if (j.stages_run) j.stages_run.set(std::size_t{y} * l.width + xl, ran);
          if (accepted) {
            ++band.counts.accepted;
            const std::uint32_t bx = round_f32(static_cast<float>(xl) * l.factor32);
            const std::uint32_t by = round_f32(static_cast<float>(y) * l.factor32);
            band.boxes.push_back({static_cast<std::int32_t>(bx), static_cast<std::int32_t>(by),
                                  static_cast<std::int32_t>(std::min(l.win_w, j.frame_w - bx)),
                                  static_cast<std::int32_t>(std::min(l.win_h, j.frame_h - by))});
          } else {
            ++band.counts.rejected;
          }
        }
        x += lanes * l.step + (c.skip_after ? l.step : 0);
      }
      next[r] = x;
    }
  }
  std::sort(band.boxes.begin(), band.boxes.end(),
            [](const Box& a, const Box& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  band.evaluations = ev.evaluations();
}
#endif

using BandKernel = void (*)(const BandJob&);

common::KernelFamily<BandKernel, 3 + QV_HAVE_AVX512_COPIES> g_detector_kernels{
    "detector windows",
    {{
#if QV_HAVE_AVX512_COPIES
      {"exact stages, avx512 rows", common::cpu_has_avx512, scan_band_lanes},
#endif
      {"exact stages", common::cpu_any, scan_band<true, true>},
      {"node tables", common::cpu_any, scan_band<true, false>},
      {"node by node", common::cpu_any, scan_band<false, false>}}}};

}  // namespace

common::KernelChoice& detector_kernel_choice() noexcept { return g_detector_kernels; }

struct DetectorBuffers::Impl {
  // The flat cascade and its window tables, for this cascade and stage range.
  const HaarClassifier* cascade = nullptr;
  std::uint32_t stage_first = 0, stage_last = 0;
  DetectorCascade flat;
  Tables tables;  // at the current wave's stride
  bool tables_keep_nodes = false;  // every stage's nodes, though exact
  std::vector<std::uint8_t> grey;
  std::vector<DetectorLevel> levels;
  std::vector<std::uint32_t> wave_end;    // one past each wave's last level
  std::vector<std::uint32_t> band_first;  // per level its first band, then the band count
  std::vector<DetectorBand> bands;
  std::vector<LevelPiece> row_pieces;  // of the current wave
  std::vector<WaveTask> wave_tasks;
  std::vector<std::uint8_t> arena8;    // the wave's levels' pixels
  std::vector<std::uint32_t> arena32;  // their integral images and difference arrays
  std::vector<std::unique_ptr<DetectorLevelBuffers>> buffers;  // per level of a wave
  common::SlotPool<Slot> slots;  // one per task running at once
  std::uint64_t evaluations = 0;  // of the last frame
  // The drawing's largest and smallest value, per band of frame rows, then in all.
  std::vector<std::int32_t> fold_max, fold_min;
  std::int32_t max = 0, min = 0;

  std::size_t bytes() const {
    std::size_t n = sizeof(Impl) + bytes_of(flat.rects) + bytes_of(flat.nodes) +
                    bytes_of(flat.leaves) + bytes_of(flat.weaks) + bytes_of(flat.stages) +
                    bytes_of(tables.nodes) + bytes_of(tables.paint) + bytes_of(tables.paint_run) +
                    bytes_of(tables.exact) + bytes_of(tables.stumps2) + bytes_of(tables.stumps3) +
                    bytes_of(tables.exact_paint) + bytes_of(tables.most) + bytes_of(tables.least) +
                    bytes_of(grey) +
                    bytes_of(levels) + bytes_of(wave_end) + bytes_of(band_first) +
                    bytes_of(fold_max) + bytes_of(fold_min) + bytes_of(bands) + bytes_of(buffers) + slots.bytes() +
                    bytes_of(row_pieces) + bytes_of(wave_tasks) +
                    bytes_of(arena8) +
                    bytes_of(arena32);
    for (const DetectorBand& b : bands) n += bytes_of(b.boxes);
    for (const auto& lb : buffers) n += sizeof(DetectorLevelBuffers) + lb->bytes();
    return n;
  }
};

namespace {

// One frame's scan over the kept buffers; its steps are the tasks handed to the runner.
class FrameScan {
 public:
  FrameScan(DetectorBuffers::Impl& b, const common::FrameView& frame, const DetectorOptions& o,
            common::TaskRunner& runner, ScanResult& out, std::span<std::uint8_t> grey_room)
      : b_(b),
        f_(b.flat),
        frame_(frame),
        o_(o),
        runner_(runner),
        out_(out),
        grey_room_(grey_room),
        W_(frame.width),
        H_(frame.height),
        kernel_(g_detector_kernels.get()),
        direct_(runner.concurrency() == 1) {}

  void run() {
    grey();
    plan_pyramid(f_, W_, H_, o_, b_.levels);
    plan_bands();
    size_arenas();
    first_scanned_ = UINT32_MAX;
    for (std::uint32_t li = 0; li < b_.levels.size(); ++li)
      if (b_.levels[li].scanned()) {
        first_scanned_ = li;
        break;
      }
    const std::uint32_t frame_bands = (H_ + kFrameBandRows - 1) / kFrameBandRows;
    b_.max = b_.min = 0;
    if (first_scanned_ == UINT32_MAX) {
      // Iterator algorithms, not std::ranges ones: the WebAssembly build's libc++ lacks those.
      for (const std::span<std::int32_t> v : {out_.drawing.values(), out_.depth.values()})
        std::fill(v.begin(), v.end(), 0);
    }
    b_.fold_max.assign(frame_bands, 0);
    b_.fold_min.assign(frame_bands, 0);
    std::uint32_t begin = 0;
    for (const std::uint32_t end : b_.wave_end) {
      wave_begin_ = begin;
      wave_end_ = end;
      while (b_.buffers.size() < end - begin) b_.buffers.push_back(std::make_unique<DetectorLevelBuffers>());
      carve_wave();
      std::uint64_t largest = 0;
      for (std::uint32_t li = begin; li < end; ++li)
        largest = std::max<std::uint64_t>(largest, std::uint64_t{b_.levels[li].width} * b_.levels[li].height);
      // Small levels are prepared faster whole than in pieces.
      pieces_ = !(direct_ || f_.any_tilted || largest < kPiecesFrom);
      plan_wave_tasks(frame_bands);
      // One job per wave: each task waits for the ones it needs (a level's rows for its
      // columns, a band for its level and the node table, the fold for every level), so that
      // the threads go from one level to the next without meeting.
      common::run_in_order(runner_, tasks_.size(),
                           [this](std::size_t i, const std::atomic<bool>& given_up) {
                             wave_task(tasks_[i], given_up);
                           });
      begin = end;
    }
    if (frame_bands != 0) {
      b_.max = *std::max_element(b_.fold_max.begin(), b_.fold_max.end());
      b_.min = *std::min_element(b_.fold_min.begin(), b_.fold_min.end());
    }
    collect();
  }

 private:
  DetectorLevelBuffers& buffers_of(std::uint32_t li) { return *b_.buffers[li - wave_begin_]; }

  void grey() {
    const std::size_t n = std::size_t{W_} * H_;
    if (grey_room_.size() >= n) {
      std::vector<std::uint8_t>().swap(b_.grey);
      grey_ = grey_room_.data();
    } else {
      grow(b_.grey, n);
      grey_ = b_.grey.data();
    }
    const std::uint32_t rows = std::max<std::uint32_t>(1, (1u << 16) / std::max(W_, 1u));
    grey_rows_ = rows;
    runner_.run((H_ + rows - 1) / rows, [this](std::size_t i) {
      const std::uint32_t y0 = static_cast<std::uint32_t>(i) * grey_rows_;
      detector::grey_rows(frame_, y0, std::min(H_, y0 + grey_rows_), grey_);
    });
  }

  // Waves of levels whose pixels together stay within half the frame's (a level larger than
  // that alone), so that a frame's buffers stay a few times its size; bands of position rows
  // small enough that every thread has several.
  void plan_bands() {
    const std::uint64_t budget = std::max<std::uint64_t>(std::uint64_t{W_} * H_ / 2, 1);
    b_.wave_end.clear();
    std::uint64_t in_wave = 0;
    for (std::uint32_t li = 0; li < b_.levels.size(); ++li) {
      const DetectorLevel& l = b_.levels[li];
      const std::uint64_t px = (std::uint64_t{l.width} + 1) * (std::uint64_t{l.height} + 1);
      if (in_wave != 0 && in_wave + px > budget) {
        b_.wave_end.push_back(li);
        in_wave = 0;
      }
      in_wave += px;
    }
    if (!b_.levels.empty()) b_.wave_end.push_back(static_cast<std::uint32_t>(b_.levels.size()));
    std::uint32_t first = 0;
    for (const std::uint32_t end : b_.wave_end) {
      std::uint32_t stride = 0;
      for (std::uint32_t li = first; li < end; ++li) stride = std::max(stride, b_.levels[li].width + 1);
      for (std::uint32_t li = first; li < end; ++li) b_.levels[li].stride = stride;
      first = end;
    }
    // Bands of about the same number of positions, about four a thread per wave; the last
    // thread's worth of a wave's positions in bands a quarter as large, so that the threads
    // run out of work at about the same time.
    const std::uint32_t threads = runner_.concurrency();
    b_.band_first.assign(b_.levels.size() + 1, 0);
    std::uint32_t n = 0, begin = 0;
    const auto columns_of = [](const DetectorLevel& l) { return std::uint64_t{(l.x_end + l.step - 1) / l.step}; };
    for (const std::uint32_t end : b_.wave_end) {
      std::uint64_t positions = 0;
      for (std::uint32_t li = begin; li < end; ++li)
        if (b_.levels[li].scanned())
          positions += (b_.levels[li].y_end + b_.levels[li].step - 1) / b_.levels[li].step * columns_of(b_.levels[li]);
      const std::uint64_t size = std::max<std::uint64_t>(positions / (std::uint64_t{threads} * 4), 1);
      const std::uint64_t tail = size * threads;
      std::uint64_t left = positions;
      for (std::uint32_t li = begin; li < end; ++li) {
        const DetectorLevel& l = b_.levels[li];
        b_.band_first[li] = n;
        if (!l.scanned()) continue;
        const std::uint32_t most = kMaxBandRows / l.step;
        const std::uint64_t row_positions = std::max<std::uint64_t>(columns_of(l), 1);
        for (std::uint32_t y0 = 0; y0 < l.y_end; ++n) {
          const std::uint64_t want = left > tail ? size : (size + 3) / 4;
          const std::uint32_t per =
              threads == 1 ? most
                           : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                 (want + row_positions / 2) / row_positions, 1, most));
          const std::uint32_t band_rows = per * l.step;
          if (b_.bands.size() <= n) b_.bands.emplace_back();
          DetectorBand& band = b_.bands[n];
          band.level = li;
          band.y0 = y0;
          band.y1 = std::min(l.y_end, y0 + band_rows);
          y0 = band.y1;
          left -= std::min<std::uint64_t>(left, (band.y1 - band.y0 + l.step - 1) / l.step * row_positions);
          band.counts = {};
          band.positions = 0;
          band.evaluations = 0;
          band.boxes.clear();
        }
      }
      begin = end;
    }
    b_.band_first[b_.levels.size()] = n;
    band_count_ = n;
  }

  static std::size_t cells_of(const DetectorLevel& l) {
    return std::size_t{l.stride} * (std::size_t{l.height} + 1);
  }

  // The arenas grown once for the largest wave.
  void size_arenas() {
    std::size_t most8 = 0, most32 = 0;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : b_.wave_end) {
      std::size_t n8 = 0, n32 = 0;
      for (std::uint32_t li = begin; li < end; ++li) {
        const DetectorLevel& l = b_.levels[li];
        if (!l.scanned()) continue;
        n8 += std::size_t{l.width} * l.height;
        n32 += 2 * (cells_of(l) + kLaneSlack) + (f_.any_paints ? cells_of(l) : 0);
      }
      most8 = std::max(most8, n8);
      most32 = std::max(most32, n32);
      begin = end;
    }
    grow(b_.arena8, most8);
    grow(b_.arena32, most32);
  }

  // The wave's levels' parts of the arenas.
  void carve_wave() {
    std::uint8_t* p8 = b_.arena8.data();
    std::uint32_t* p32 = b_.arena32.data();
    for (std::uint32_t li = wave_begin_; li < wave_end_; ++li) {
      const DetectorLevel& l = b_.levels[li];
      if (!l.scanned()) continue;
      DetectorLevelBuffers& lb = buffers_of(li);
      const std::size_t cells = cells_of(l);
      lb.pixels = {p8, std::size_t{l.width} * l.height};
      p8 += lb.pixels.size();
      lb.sum = {p32, cells + kLaneSlack};
      p32 += lb.sum.size();
      lb.squares = {p32, cells + kLaneSlack};
      p32 += lb.squares.size();
      lb.drawn = {p32, f_.any_paints ? cells : 0};
      p32 += lb.drawn.size();
    }
  }

  // The wave's tasks in the order they are taken: the node table, the levels' preparation
  // (whole, or in pieces, so that the largest level's resize and integral images do not keep
  // the other threads waiting: its resize's taps and mapping to the frame, then pieces of
  // rows resized and summed, each finished by the one above it), the bands, the fold.
  void plan_wave_tasks(std::uint32_t frame_bands) {
    constexpr auto relaxed = std::memory_order_relaxed;
    tasks_.clear();
    b_.row_pieces.clear();
    levels_left_.store(0, relaxed);
    // The node table first: it is needed by every band and is done by several threads.
    tables_left_.store(kTableParts, relaxed);
    for (std::uint32_t part = 0; part < kTableParts; ++part) tasks_.push_back({WaveTask::Tables, part});
    for (std::uint32_t li = wave_begin_; li < wave_end_; ++li) {
      const DetectorLevel& l = b_.levels[li];
      DetectorLevelBuffers& lb = buffers_of(li);
      const std::uint32_t bands = b_.band_first[li + 1] - b_.band_first[li];
      lb.prep_left.store(0, relaxed);
      lb.pieces_done.store(0, relaxed);
      lb.bands_left.store(bands, relaxed);
      lb.bands_done.store(0, relaxed);
      lb.strips_next.store(0, relaxed);
      lb.strips_left.store(bands != 0 && l.scanned() && f_.any_paints ? strips_of(l) : 0, relaxed);
      if (bands != 0) levels_left_.fetch_add(1, relaxed);
      if (!l.scanned()) continue;
      if (!pieces_) {
        lb.prep_left.store(1, relaxed);
        tasks_.push_back({WaveTask::Prepare, li});
        continue;
      }
      // Grown here, not by the tasks that clear its rows.
      if (o_.want_depth) size_stages_run(l, lb);
      tasks_.push_back({WaveTask::Rest, li});
      lb.taps_left.store(1, relaxed);
      lb.prep_left.fetch_add(1, relaxed);
      const std::uint32_t rows = std::max<std::uint32_t>(1, kPiecePixels / l.width);
      lb.piece_rows = rows;
      lb.pieces = (l.height + rows - 1) / rows;
      if (lb.rows_done_size < lb.pieces) {
        lb.rows_done = std::make_unique<std::atomic<std::uint8_t>[]>(lb.pieces);
        lb.rows_done_size = lb.pieces;
      }
      for (std::uint32_t k = 0; k < lb.pieces; ++k) lb.rows_done[k].store(0, relaxed);
      lb.columns.store(0, relaxed);
      for (std::uint32_t y = 0; y < l.height; y += rows) {
        tasks_.push_back({WaveTask::Rows, static_cast<std::uint32_t>(b_.row_pieces.size())});
        b_.row_pieces.push_back({li, y, std::min(l.height, y + rows)});
        lb.prep_left.fetch_add(1, relaxed);
      }
    }
    for (std::uint32_t bi = b_.band_first[wave_begin_]; bi < b_.band_first[wave_end_]; ++bi)
      tasks_.push_back({WaveTask::Band, bi});
    for (std::uint32_t i = 0; i < frame_bands; ++i) tasks_.push_back({WaveTask::Fold, i});
  }

  void wave_task(const WaveTask& t, const std::atomic<bool>& given_up) {
    const auto done = [](std::atomic<std::uint32_t>& left) {
      left.fetch_sub(1, std::memory_order_acq_rel);
    };
    const auto wait = [&given_up](const std::atomic<std::uint32_t>& left) {
      return common::wait_until_done(left, given_up);
    };
    switch (t.kind) {
      case WaveTask::Prepare:
        prepare(t.index);
        return done(buffers_of(t.index).prep_left);
      case WaveTask::Tables: {
        const std::uint32_t to = b_.levels[wave_begin_].stride;
        restride(b_.tables, b_.tables.stride, to, t.index, kTableParts);
        // The last part to end sets the stride, which every part read before.
        if (tables_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) b_.tables.stride = to;
        return;
      }
      case WaveTask::Rows: {
        const LevelPiece& p = b_.row_pieces[t.index];
        const DetectorLevel& l = b_.levels[p.level];
        DetectorLevelBuffers& lb = buffers_of(p.level);
        if (!wait(lb.taps_left)) return;
        prepare_rows(p);
        // Sequentially consistent, as add_down_columns' release of the pieces and its look at
        // this flag after it: one of the two threads sees the other's write.
        lb.rows_done[p.a / lb.piece_rows].store(1, std::memory_order_seq_cst);
        return add_down_columns(l, lb);
      }
      case WaveTask::Rest: {
        const DetectorLevel& l = b_.levels[t.index];
        DetectorLevelBuffers& lb = buffers_of(t.index);
        // The resize's taps once for all the level's pieces.
        detector::resize_linear_taps(W_, H_, l.width, l.height, lb.resize);
        done(lb.taps_left);
        map_to_frame(t.index);
        return done(lb.prep_left);
      }
      case WaveTask::Band: {
        const std::uint32_t li = b_.bands[t.index].level;
        DetectorLevelBuffers& lb = buffers_of(li);
        if (!wait(tables_left_)) return;
        if (!pieces_) {
          if (!wait(lb.prep_left)) return;
        } else {
          // The pieces holding the integral rows its windows read (their lanes past a row's
          // end read into the next one) and the rows it paints and counts, which they clear.
          const DetectorLevel& l = b_.levels[li];
          const std::uint32_t last_row = std::min(l.height, b_.bands[t.index].y1 + f_.ch);
          const std::uint32_t pieces = std::min(lb.pieces, last_row / lb.piece_rows + 1);
          if (!common::wait_until_reached(lb.pieces_done, pieces, given_up)) return;
        }
        band(t.index);
        // A level's last band to end covers its depth and hands its sums down the columns to
        // the folds (with pieces, once the last of them is done: the bands need not have
        // needed it).
        if (lb.bands_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          if (pieces_) {
            if (!common::wait_until_reached(lb.pieces_done, lb.pieces, given_up)) return;
          }
          if (o_.want_depth) cover_depth(li);
          lb.bands_done.store(1, std::memory_order_release);
          done(levels_left_);
        }
        return;
      }
      case WaveTask::Fold:
        // Every level's columns summed and its bands done (one whose bands are all empty at
        // least prepared).
        if (!sum_columns(given_up) || !wait(levels_left_)) return;
        for (std::uint32_t li = wave_begin_; li < wave_end_; ++li)
          if (!wait(buffers_of(li).prep_left)) return;
        return fold(t.index);
    }
  }

  // Sums down the columns, piece after piece, as long as the next piece is summed along its
  // rows and no other thread is at it: mostly the piece's own thread while its rows are in
  // this core's cache, otherwise the one that finished the piece above.
  void add_down_columns(const DetectorLevel& l, DetectorLevelBuffers& lb) {
    constexpr auto sc = std::memory_order_seq_cst;
    for (;;) {
      std::uint32_t s = lb.columns.load(sc);
      if ((s & 1) != 0) return;  // the thread at it looks at the next piece when done
      std::uint32_t k = s >> 1;
      if (k == lb.pieces || lb.rows_done[k].load(sc) == 0) return;
      if (!lb.columns.compare_exchange_weak(s, s | 1, sc)) continue;
      do {
        const std::uint32_t a = k * lb.piece_rows, b = std::min(l.height, a + lb.piece_rows);
        detector::integral_columns(a + 1, b + 1, 0, l.width + 1, l.stride, lb.sum.data(),
                                   lb.squares.data());
        lb.pieces_done.store(++k, std::memory_order_release);
        lb.prep_left.fetch_sub(1, std::memory_order_acq_rel);
      } while (k < lb.pieces && lb.rows_done[k].load(sc) != 0);
      // Released, then the next piece looked at again: its thread may have found this one busy.
      lb.columns.store(k << 1, sc);
    }
  }

  // A piece of a level's rows: resized, summed along, its difference array and stage counts
  // cleared (the last piece also the array's extra row).
  void prepare_rows(const LevelPiece& p) {
    const DetectorLevel& l = b_.levels[p.level];
    DetectorLevelBuffers& lb = buffers_of(p.level);
    {
      const auto slot = b_.slots.acquire();
      (*slot).resize.reserve_rows(W_);
      detector::resize_linear_rows_tapped(grey_, W_, H_, lb.pixels.data(), l.width, l.height, p.a,
                                          p.b, lb.resize, (*slot).resize);
    }
    detector::integral_rows(lb.pixels.data(), l.width, p.a, p.b, l.stride, lb.sum.data(),
                            lb.squares.data());
    if (f_.any_paints) {
      const std::size_t last = p.b == l.height ? p.b + std::size_t{1} : p.b;
      std::fill(lb.drawn.begin() + p.a * std::size_t{l.stride},
                lb.drawn.begin() + last * std::size_t{l.stride}, 0u);
    }
    if (o_.want_depth) lb.stages_run.zero(p.a * std::size_t{l.width}, p.b * std::size_t{l.width});
  }

  void prepare(std::uint32_t li) {
    const DetectorLevel& l = b_.levels[li];
    if (!l.scanned()) return;
    DetectorLevelBuffers& lb = buffers_of(li);
    const std::size_t cells = std::size_t{l.stride} * (std::size_t{l.height} + 1);
    detector::resize_linear_into(grey_, W_, H_, lb.pixels.data(), l.width, l.height, lb.resize);
    if (f_.any_tilted) grow(lb.tilted, cells);
    detector::integrals_into(lb.pixels.data(), l.width, l.height, l.stride, lb.sum.data(),
                             lb.squares.data(), f_.any_tilted ? lb.tilted.data() : nullptr,
                             lb.wide);
    if (f_.any_paints) {
      std::fill_n(lb.drawn.begin(), cells, 0u);
    }
    if (o_.want_depth) {
      size_stages_run(l, lb);
      lb.stages_run.zero(0, lb.stages_run.size());
    }
    map_to_frame(li);
  }

  void size_stages_run(const DetectorLevel& l, DetectorLevelBuffers& lb) const {
    const std::size_t n = std::size_t{l.width} * l.height;
    const bool wide = wide_stage_counts(f_.stages.size());
    // Kept at the largest level it held, as the other buffers are.
    if (lb.stages_run.size() < n || lb.stages_run.wide() != wide) lb.stages_run.resize(n, wide);
  }

  void map_to_frame(std::uint32_t li) {
    const DetectorLevel& l = b_.levels[li];
    DetectorLevelBuffers& lb = buffers_of(li);
    // Frame pixel (X, Y) takes level pixel (⌊X / f⌋, ⌊Y / f⌋), held inside the level, as
    // the default scan enlarges its drawings.
    grow(lb.col_of, W_);
    grow(lb.row_of, H_);
    for (std::uint32_t i = 0; i < W_; ++i)
      lb.col_of[i] = std::min(level_index(i, l.factor), l.width - 1);
    for (std::uint32_t i = 0; i < H_; ++i)
      lb.row_of[i] = std::min(level_index(i, l.factor), l.height - 1);
    // The factor is at least 1, so consecutive frame columns take the same or the next level
    // column; columns no frame column takes start past the frame.
    grow(lb.col_start, l.width);
    std::fill_n(lb.col_start.begin(), l.width, W_);
    for (std::uint32_t x = W_; x-- > 0;) lb.col_start[lb.col_of[x]] = x;
  }

  void band(std::uint32_t bi) {
    DetectorBand& band = b_.bands[bi];
    const DetectorLevel& l = b_.levels[band.level];
    DetectorLevelBuffers& lb = buffers_of(band.level);
    const std::size_t stride = l.stride;
    const StageCountsOut depth = o_.want_depth ? lb.stages_run.out() : StageCountsOut{};
    if (direct_ || !f_.any_paints) {
      // Alone on the level's rows: paint straight into its difference array.
      std::uint32_t* diff = f_.any_paints ? lb.drawn.data() + band.y0 * stride : nullptr;
      kernel_({f_, b_.tables, l, lb, band, diff, depth, W_, H_});
      return;
    }
    // Rows the band's windows paint: its own and the window's height below them.
    const std::size_t rows = std::size_t{band.y1 - band.y0} + f_.ch;
    const auto slot = b_.slots.acquire();
    Slot& s = *slot;
    grow(s.diff, rows * stride);  // new cells are 0
    if (!s.diff_zero) std::fill(s.diff.begin(), s.diff.end(), 0u);
    s.diff_zero = false;  // until the paint is added and cleared: a failure leaves it dirty
    kernel_({f_, b_.tables, l, lb, band, s.diff.data(), depth, W_, H_});
    // In stripes of kMergeRows level rows. A stripe another band holds is passed over and
    // taken on a later round (the sums wrap, so the order does not matter), waiting only when
    // every stripe left is held: a band whose thread lost its core while adding a stripe
    // holds up no other that has stripes left to add.
    const std::size_t first = band.y0 / kMergeRows;
    const auto stripes = static_cast<std::uint32_t>((band.y0 + rows - 1) / kMergeRows - first + 1);
    const auto add = [&](std::uint32_t i) {
      const std::size_t y0 = std::max<std::size_t>(band.y0, (first + i) * kMergeRows);
      const std::size_t y1 = std::min<std::size_t>(band.y0 + rows, (first + i + 1) * kMergeRows);
      std::uint32_t* dst = lb.drawn.data() + y0 * stride;
      std::uint32_t* src = s.diff.data() + (y0 - band.y0) * stride;
      for (std::size_t k = 0; k < (y1 - y0) * stride; ++k) {
        dst[k] += src[k];
        src[k] = 0;
      }
    };
    common::each_under_lock(
        stripes, [&](std::uint32_t i) -> common::SpinLock& { return lb.merge[(first + i) % kMergeLocks]; },
        add);
    s.diff_zero = true;
  }

  // The windows' stage counts spread over the pixels they cover.
  void cover_depth(std::uint32_t li) {
    const DetectorLevel& l = b_.levels[li];
    if (!l.scanned()) return;
    buffers_of(li).stages_run.visit([&](auto* v) {
      running_max_rows(v, l.height, l.width, f_.cw);
      running_max_columns(v, l.height, l.width, f_.ch);
    });
  }

  static std::uint32_t strips_of(const DetectorLevel& l) { return (l.width + kSumStrip - 1) / kSumStrip; }

  // The running sums of the wave's levels' difference arrays down their columns, in place: the
  // fold adds them along the rows (a level's drawing value is the sum of its row's column sums
  // up to it). Each fold takes strips of columns of the levels whose bands are done until none
  // is left, so that the last level's sums are shared out rather than left to its last band;
  // then it waits for the strips others took. False when the job is given up.
  bool sum_columns(const std::atomic<bool>& given_up) {
    for (int idle = 0;; ++idle) {
      bool left = false, took = false;
      for (std::uint32_t li = wave_begin_; li < wave_end_; ++li) {
        DetectorLevelBuffers& lb = buffers_of(li);
        if (lb.strips_left.load(std::memory_order_acquire) == 0) continue;
        left = true;
        if (lb.bands_done.load(std::memory_order_acquire) == 0) continue;
        const DetectorLevel& l = b_.levels[li];
        // Looked at before taking one: the folds waiting for the last strips go round often.
        for (const std::uint32_t n = strips_of(l); lb.strips_next.load(std::memory_order_relaxed) < n;) {
          const std::uint32_t k = lb.strips_next.fetch_add(1, std::memory_order_relaxed);
          if (k >= n) break;
          const std::uint32_t x0 = k * kSumStrip, x1 = std::min(l.width, x0 + kSumStrip);
          std::uint32_t* d = lb.drawn.data();
          for (std::uint32_t y = 1; y < l.height; ++y) {
            std::uint32_t* row = d + y * std::size_t{l.stride};
            const std::uint32_t* up = row - l.stride;
            for (std::uint32_t x = x0; x < x1; ++x) row[x] += up[x];
          }
          lb.strips_left.fetch_sub(1, std::memory_order_acq_rel);
          took = true;
        }
      }
      if (!left) return true;
      if (given_up.load(std::memory_order_relaxed)) return false;
      if (took) idle = 0;
      if (idle > 2000) std::this_thread::yield();
    }
  }

  // Frame rows [32·i, 32·i + 32): every level of the wave mapped back and summed in. A level
  // row is constant over the frame columns that take one level column, so the levels of a
  // frame row are summed as steps into one difference row, then one running sum.
  void fold(std::uint32_t i) {
    const std::uint32_t y0 = i * kFrameBandRows;
    const std::uint32_t y1 = std::min(H_, y0 + kFrameBandRows);
    const auto slot = b_.slots.acquire();
    Slot& s = *slot;
    grow(s.row_diff, std::size_t{W_} + 1);
    grow(s.wide_depth, W_);
    const bool first = wave_begin_ <= first_scanned_ && first_scanned_ < wave_end_;
    const bool last = wave_end_ == b_.levels.size();
    grow(s.row_sums, W_);
    const std::uint32_t W = W_;  // a local: the stores below could alias the member
    std::int32_t most = INT32_MIN, least = INT32_MAX;
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::int32_t* out = out_.drawing.row(y).data();
      if (!f_.any_paints) {
        if (first) std::fill_n(out, W, 0);
      } else {
        // The wave's levels summed along the row; a frame row whose levels all take the same
        // rows as the one above it takes its sums as they are.
        bool same = y != y0;
        for (std::uint32_t li = wave_begin_; li < wave_end_ && same; ++li)
          same = !b_.levels[li].scanned() || buffers_of(li).row_of[y] == buffers_of(li).row_of[y - 1];
        std::uint32_t* sums = s.row_sums.data();
        if (!same) {
          std::uint32_t* diff = s.row_diff.data();
          std::fill_n(diff, W, 0u);
          for (std::uint32_t li = wave_begin_; li < wave_end_; ++li) {
            const DetectorLevel& l = b_.levels[li];
            if (!l.scanned()) continue;
            const DetectorLevelBuffers& lb = buffers_of(li);
            const std::uint32_t* src = lb.drawn.data() + lb.row_of[y] * std::size_t{l.stride};
            const std::uint32_t* start = lb.col_start.data();
            // The level's value steps by its column sum at each level column.
            for (std::uint32_t c = 0, n = l.width; c < n && start[c] < W; ++c)
              diff[start[c]] += src[c];
          }
          std::uint32_t run = 0;
          for (std::uint32_t x = 0; x < W; ++x) {
            run += diff[x];
            sums[x] = run;
          }
        }
        if (first) {
          for (std::uint32_t x = 0; x < W; ++x) out[x] = static_cast<std::int32_t>(sums[x]);
        } else {
          for (std::uint32_t x = 0; x < W; ++x)
            out[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[x]) + sums[x]);
        }
      }
      if (last) {
        // The finished row's extremes, which the caller would otherwise find in a pass of its
        // own.
        for (std::uint32_t x = 0; x < W; ++x) {
          most = std::max(most, out[x]);
          least = std::min(least, out[x]);
        }
      }
    }
    if (o_.want_depth) fold_depth(y0, y1, s.wide_depth.data(), first);
    if (last) {
      b_.fold_max[i] = most;
      b_.fold_min[i] = least;
    }
  }

  // The deepest window over each pixel of frame rows [y0, y1): the wave's levels widened to
  // the frame, each level row once for the frame rows that take it.
  void fold_depth(std::uint32_t y0, std::uint32_t y1, std::int32_t* wide, bool first) {
    const std::uint32_t W = W_;
    if (first)
      for (std::uint32_t y = y0; y < y1; ++y) std::fill_n(out_.depth.row(y).data(), W, 0);
    for (std::uint32_t li = wave_begin_; li < wave_end_; ++li) {
      const DetectorLevel& l = b_.levels[li];
      if (!l.scanned()) continue;
      const DetectorLevelBuffers& lb = buffers_of(li);
      const std::uint32_t* cols = lb.col_of.data();
      lb.stages_run.visit([&](const auto* counts) {
        std::uint32_t widened = UINT32_MAX;
        for (std::uint32_t y = y0; y < y1; ++y) {
          const std::uint32_t r = lb.row_of[y];
          if (r != widened) {
            const auto* src = counts + std::size_t{r} * l.width;
            for (std::uint32_t x = 0; x < W; ++x) wide[x] = src[cols[x]];
            widened = r;
          }
          std::int32_t* d = out_.depth.row(y).data();
          for (std::uint32_t x = 0; x < W; ++x) d[x] = std::max(d[x], wide[x]);
        }
      });
    }
  }

  void collect() {
    for (const DetectorLevel& l : b_.levels) {
      LevelInfo info;
      info.window_size = l.win_w;
      info.scale = l.factor;
      info.resized_width = l.width;
      info.resized_height = l.height;
      out_.levels.push_back(info);
    }
    for (std::uint32_t bi = 0; bi < band_count_; ++bi) {
      const DetectorBand& b = b_.bands[bi];
      out_.counts.accepted += b.counts.accepted;
      out_.counts.rejected += b.counts.rejected;
      out_.levels[b.level].positions += b.positions;
      b_.evaluations += b.evaluations;
      out_.detections.insert(out_.detections.end(), b.boxes.begin(), b.boxes.end());
    }
  }

  DetectorBuffers::Impl& b_;
  const DetectorCascade& f_;
  const common::FrameView& frame_;
  const DetectorOptions& o_;
  common::TaskRunner& runner_;
  ScanResult& out_;
  const std::span<std::uint8_t> grey_room_;
  std::uint8_t* grey_ = nullptr;  // the frame's grey samples: the caller's room, or b_.grey
  const std::uint32_t W_, H_;
  const BandKernel kernel_;
  const bool direct_;  // one task at a time: bands paint into their level directly
  std::uint32_t grey_rows_ = 1;
  std::uint32_t band_count_ = 0;
  std::uint32_t wave_begin_ = 0, wave_end_ = 0;
  std::uint32_t first_scanned_ = UINT32_MAX;
  // The current wave's tasks (kept in the buffers) and what orders them.
  std::vector<WaveTask>& tasks_ = b_.wave_tasks;
  bool pieces_ = false;  // its levels prepared in pieces
  std::atomic<std::uint32_t> tables_left_{0};  // the node table at the wave's stride
  std::atomic<std::uint32_t> levels_left_{0};  // levels with bands not yet finished
};

}  // namespace

DetectorBuffers::DetectorBuffers() : impl_(std::make_unique<Impl>()) {}
DetectorBuffers::~DetectorBuffers() = default;
DetectorBuffers::DetectorBuffers(DetectorBuffers&&) noexcept = default;
DetectorBuffers& DetectorBuffers::operator=(DetectorBuffers&&) noexcept = default;
std::size_t DetectorBuffers::bytes() const noexcept { return impl_->bytes(); }
std::uint64_t DetectorBuffers::weak_evaluations() const noexcept { return impl_->evaluations; }
std::int32_t DetectorBuffers::max() const noexcept { return impl_->max; }
std::int32_t DetectorBuffers::min() const noexcept { return impl_->min; }

void detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                   const DetectorOptions& options, common::TaskRunner& runner,
                   DetectorBuffers& buffers, ScanResult& out, std::span<std::uint8_t> grey_room) {
  DetectorBuffers::Impl& b = *buffers.impl_;
  // Only the kernel that evaluates exact stages through their nodes reads those.
  const bool keep_nodes = g_detector_kernels.get() == &scan_band<true, false>;
  if (b.cascade != &c || b.stage_first != options.stage_first ||
      b.stage_last != options.stage_last || b.tables_keep_nodes != keep_nodes) {
    b.cascade = nullptr;
    flatten(c, options, b.flat);
    window_tables(b.flat, b.tables, keep_nodes);
    b.tables_keep_nodes = keep_nodes;
    b.cascade = &c;
    b.stage_first = options.stage_first;
    b.stage_last = options.stage_last;
  }
  const std::uint32_t W = frame.width, H = frame.height;
  b.max = b.min = 0;
  out.counts = {};
  out.levels.clear();
  out.detections.clear();
  if (out.drawing.rows() != H || out.drawing.cols() != W) out.drawing = Drawing(H, W);
  if (!options.want_depth) {
    out.depth = {};
  } else if (out.depth.rows() != H || out.depth.cols() != W) {
    out.depth = common::Array2D<std::int32_t>(H, W);
  }
  if (W == 0 || H == 0) return;
  // Corner offsets into the integral images are 32-bit.
  QV_CHECK_MSG((std::uint64_t{W} + 1) * (std::uint64_t{H} + 1) <= UINT32_MAX,
               "a " << W << " x " << H << " frame is too large for the detector scan");
  b.evaluations = 0;
  FrameScan(b, frame, options, runner, out, grey_room).run();
}

ScanResult detector_scan(const HaarClassifier& c, const common::FrameView& frame,
                         const DetectorOptions& options, common::TaskRunner& runner) {
  DetectorBuffers buffers;
  ScanResult out;
  detector_scan(c, frame, options, runner, buffers, out);
  return out;
}

}  // namespace quorvane::tindrel
