// The detector scan: feature values, stage margins and trees worked out by hand, window
// positions and detections against OpenCV, and the same results on any runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <mutex>
#include <random>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "common/check.h"
#include "common/png_writer.h"
#include "detector_peer.h"
#include "support/photos.h"
#include "support/cascade_fixture.h"
#include "support/forced_kernel.h"
#include "common/thread_pool.h"
#include "tindrel/detector_scan.h"
#include "tindrel/scan_engine.h"
#include "tindrel/group_rectangles.h"
#include "support/peers.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::parse_boxes;
using quorvane::testing::run_peer;

// A 6 × 6 frame: columns 0–2 at 10, columns 3–5 at 40. Its one 6 × 6 window has the inner
// rectangle (1, 1, 4, 4): S = 400, Q = 13600, A = 16, n = 57600, factor 1/240.
common::GreyImage halves() {
  common::GreyImage g(6, 6);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 6; ++x) g.set(x, y, x < 3 ? 10 : 40);
  return g;
}

common::FrameView view(const common::GreyImage& g) {
  return {g.samples().data(), static_cast<std::ptrdiff_t>(g.width()), g.width(), g.height(),
          common::PixelFormat::Grey};
}

// Right half minus left half: (720 − 180) / 240 = 2.25 on the frame above.
const std::vector<HaarClassifierFeatureRect> kHalves = {{0, 0, 3, 6, -1}, {3, 0, 3, 6, 1}};
// The top two rows, weight 1: 2 · (3·10 + 3·40) = 300, / 240 = 1.25.
const std::vector<HaarClassifierFeatureRect> kTop = {{0, 0, 6, 2, 1}};

HaarClassifierStageClassifier stump(std::vector<HaarClassifierFeatureRect> rects, double threshold,
                                    std::vector<double> leaves = {-1.0, 1.0}) {
  HaarClassifierStageClassifier w;
  w.feature.rects = std::move(rects);
  w.threshold = threshold;
  w.leaf_values = std::move(leaves);
  return w;
}

HaarClassifier cascade(std::vector<HaarClassifierStage> stages) {
  HaarClassifier c;
  c.width = 6;
  c.height = 6;
  c.stages = std::move(stages);
  return c;
}

ScanResult scan(const HaarClassifier& c, const common::GreyImage& g, DetectorOptions o = {}) {
  common::SerialRunner serial;
  return detector_scan(c, view(g), o, serial);
}

TEST(DetectorScan, FeatureValueWorkedOutByHand) {
  struct Case {
    double threshold;
    bool accepted;
  };
  // The value is 2.25: a threshold below it takes the right leaf (+1, passing the stage at 0).
  const Case cases[] = {{2.2, true}, {2.249, true}, {2.251, false}, {2.3, false}, {-5.0, true}};
  for (const Case& k : cases) {
    const auto c = cascade({{1, 0.0, {stump(kHalves, k.threshold)}}});
    const ScanResult r = scan(c, halves());
    EXPECT_EQ(r.counts.accepted, k.accepted ? 1 : 0) << k.threshold;
    EXPECT_EQ(r.counts.rejected, k.accepted ? 0 : 1) << k.threshold;
    ASSERT_EQ(r.levels.size(), 1u);
    EXPECT_EQ(r.levels[0].positions, 1u);
    const std::vector<Box> expected = k.accepted ? std::vector<Box>{{0, 0, 6, 6}} : std::vector<Box>{};
    EXPECT_EQ(r.detections, expected);
  }
}

// A stage passes when its sum is at least 1e-5 below its threshold (in 32-bit floats).
TEST(DetectorScan, StageThresholdMargin) {
  struct Case {
    double threshold;
    bool accepted;
  };
  const Case cases[] = {{1.0, true}, {1.000009, true}, {1.000011, false}};
  for (const Case& k : cases) {
    const auto c = cascade({{1, k.threshold, {stump(kHalves, -100.0)}}});
    EXPECT_EQ(scan(c, halves()).counts.accepted, k.accepted ? 1 : 0) << k.threshold;
  }
}

TEST(DetectorScan, FlatWindowIsRejectedWithoutRunningAStage) {
  common::GreyImage flat(6, 6);
  for (auto& s : flat.samples()) s = 77;
  DetectorOptions o;
  o.want_depth = true;
  const auto c = cascade({{1, -100.0, {stump(kHalves, -100.0)}}});
  const ScanResult r = scan(c, flat, o);
  EXPECT_EQ(r.counts.accepted, 0);
  EXPECT_EQ(r.counts.rejected, 1);
  EXPECT_EQ(r.depth.max(), 0);
  EXPECT_EQ(r.drawing.max(), 0);
  EXPECT_EQ(r.drawing.min(), 0);
}

// A two-node tree: node 0 on the halves feature (2.25), node 1 on the top rows (1.25).
TEST(DetectorScan, TreeIsWalkedNodeByNode) {
  struct Case {
    const char* path;
    double t0, t1;
    double expected_leaf;
  };
  const Case cases[] = {
      {"node 0 left", 3.0, 0.0, 0.5},    // 2.25 < 3: leaf 0
      {"node 1 left", 2.0, 1.5, 0.25},   // then 1.25 < 1.5: leaf 1
      {"node 1 right", 2.0, 1.0, 0.125}, // 1.25 ≥ 1: leaf 2
  };
  for (const Case& k : cases) {
    // The leaf reached is found through the stage threshold: the stage passes at the leaf value
    // and fails just above it.
    for (const double margin : {-0.01, 0.01}) {
      HaarClassifier c = cascade({});
      c.features = {{kHalves}, {kTop}};
      HaarClassifierStageClassifier w;
      w.nodes = {{0, 1, 0, k.t0}, {-1, -2, 1, k.t1}};
      w.leaf_values = {0.5, 0.25, 0.125};
      c.stages = {{1, k.expected_leaf + margin, {w}}};
      EXPECT_EQ(scan(c, halves()).counts.accepted, margin < 0 ? 1 : 0) << k.path << margin;
    }
  }
}

// Stage 0 paints rows 0–1 with 1, stage 1 paints the halves feature (−1 left, +1 right); both
// always fire. The stage range picks which of them reach the drawing; depth counts stages run.
TEST(DetectorScan, StageRangePaintsOnlyItsStages) {
  struct Case {
    std::uint32_t first, last;
    double stage1_threshold;  // above 1: stage 1 rejects
    std::int32_t top_left, top_right, low_left, low_right;
    std::int32_t depth;
  };
  const Case cases[] = {
      {0, 9, -1.0, 0, 2, -1, 1, 2},   // both stages
      {0, 0, -1.0, 1, 1, 0, 0, 2},    // stage 0 alone
      {1, 1, -1.0, -1, 1, -1, 1, 2},  // stage 1 alone
      {2, 9, -1.0, 0, 0, 0, 0, 2},    // past the last stage: nothing
      {0, 9, 5.0, 0, 2, -1, 1, 2},    // stage 1 rejects, after painting
  };
  for (const Case& k : cases) {
    const auto c = cascade({{1, -1.0, {stump(kTop, -100.0)}},
                            {1, k.stage1_threshold, {stump(kHalves, -100.0)}}});
    DetectorOptions o;
    o.stage_first = k.first;
    o.stage_last = k.last;
    o.want_depth = true;
    const ScanResult r = scan(c, halves(), o);
    EXPECT_EQ(r.drawing.at(0, 0), k.top_left) << k.first << "-" << k.last;
    EXPECT_EQ(r.drawing.at(1, 5), k.top_right) << k.first << "-" << k.last;
    EXPECT_EQ(r.drawing.at(5, 0), k.low_left) << k.first << "-" << k.last;
    EXPECT_EQ(r.drawing.at(4, 3), k.low_right) << k.first << "-" << k.last;
    EXPECT_EQ(r.depth.min(), k.depth);
    EXPECT_EQ(r.depth.max(), k.depth);
    EXPECT_EQ(r.counts.accepted, k.stage1_threshold < 1.0 ? 1 : 0);
  }
}

// A 12 × 6 frame, a 0/100 checkerboard left of column 6 and a 180/220 one right of it: windows
// at x = 0, 2, 4, 6 (step 2, the last flush with the right edge). Stage 0 passes when the right
// half of the window is brighter: the windows at 0 and 6 are rejected by it (2 is skipped
// after 0), the one at 4 passes and stage 1 rejects it. Depth: the deepest window over a column.
TEST(DetectorScan, PositionsStepSkipAndDepth) {
  common::GreyImage g(12, 6);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 12; ++x)
      g.set(x, y, (x + y) % 2 ? (x < 6 ? 0 : 180) : (x < 6 ? 100 : 220));
  // Stage 0 passes when the right half is brighter than the left; stage 1 never passes.
  const auto c = cascade({{1, 0.0, {stump(kHalves, 0.5)}}, {1, 5.0, {stump(kTop, -100.0)}}});
  DetectorOptions o;
  o.want_depth = true;
  const ScanResult r = scan(c, g, o);
  ASSERT_EQ(r.levels.size(), 1u);
  EXPECT_EQ(r.levels[0].positions, 3u);  // 0, 4, 6
  EXPECT_EQ(r.counts.rejected, 3);
  const std::int32_t expected[12] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1};
  for (std::uint32_t x = 0; x < 12; ++x) EXPECT_EQ(r.depth.at(3, x), expected[x]) << x;
}

// Runs tasks on a few threads of its own, in no fixed order.
class ThreadedRunner final : public common::TaskRunner {
 public:
  explicit ThreadedRunner(unsigned n) : n_(n) {}
  unsigned concurrency() const noexcept override { return n_; }
  void run(std::size_t n, const std::function<void(std::size_t)>& task) override {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    std::exception_ptr error;
    std::mutex m;
    for (unsigned t = 0; t < n_; ++t)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
          try {
            task(n - 1 - i);  // back to front
          } catch (...) {
            std::lock_guard lock(m);
            if (!error) error = std::current_exception();
          }
        }
      });
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
  }

 private:
  unsigned n_;
};

struct Portrait {
  std::uint32_t w = 0, h = 0;
  const std::uint8_t* rgb = nullptr;
  common::FrameView view() const {
    return {rgb, static_cast<std::ptrdiff_t>(w) * 3, w, h, common::PixelFormat::Rgb};
  }
};

const std::string kPortrait = testing::data_path(testing::kPortraitFile);
std::string cascade_path(const std::string& name) {
  return std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/" + name;
}

Portrait portrait() {
  const testing::Photo& p = testing::portrait();
  return {p.width, p.height, p.empty() ? nullptr : p.rgb.data()};
}

TEST(DetectorScan, ResultsDoNotDependOnTheRunner) {
  auto c = HaarClassifier::from_xml(cascade_path("haarcascade_frontalface_alt2.xml"));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Portrait p = portrait();
  ASSERT_TRUE(p.rgb);
  DetectorOptions o;
  o.want_depth = true;
  o.stage_last = 3;
  o.min_size = 40;
  common::SerialRunner serial;
  const ScanResult a = detector_scan(*c, p.view(), o, serial);
  for (unsigned threads : {2u, 5u}) {
    ThreadedRunner pool(threads);
    const ScanResult b = detector_scan(*c, p.view(), o, pool);
    EXPECT_EQ(a.detections, b.detections);
    EXPECT_EQ(a.counts.accepted, b.counts.accepted);
    EXPECT_EQ(a.counts.rejected, b.counts.rejected);
    EXPECT_TRUE(std::ranges::equal(a.drawing.values(), b.drawing.values()));
    EXPECT_TRUE(std::ranges::equal(a.depth.values(), b.depth.values()));
    ASSERT_EQ(a.levels.size(), b.levels.size());
    for (std::size_t i = 0; i < a.levels.size(); ++i)
      EXPECT_EQ(a.levels[i].positions, b.levels[i].positions);
  }
  EXPECT_GT(a.counts.accepted, 0);
  EXPECT_NE(a.drawing.max(), a.drawing.min());
}

TEST(DetectorScan, LevelsOfThePortrait) {
  auto c = HaarClassifier::from_xml(cascade_path("haarcascade_frontalface_default.xml"));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Portrait p = portrait();
  DetectorOptions o;
  o.min_size = 120;  // height / 4
  common::SerialRunner serial;
  const ScanResult r = detector_scan(*c, p.view(), o, serial);
  // 1.2^k from the first window of at least 120 pixels while the 24-pixel window fits 480 rows.
  const std::uint64_t sides[] = {124, 149, 178, 214, 257, 308, 370, 444};
  ASSERT_EQ(r.levels.size(), std::size(sides));
  for (std::size_t i = 0; i < r.levels.size(); ++i) EXPECT_EQ(r.levels[i].window_size, sides[i]);
  EXPECT_EQ(r.levels[0].resized_width, 124u);  // 640 / 5.16 = 124.0
  EXPECT_EQ(r.levels[0].resized_height, 93u);
  std::uint64_t positions = 0;
  for (const auto& l : r.levels) positions += l.positions;
  EXPECT_EQ(positions, static_cast<std::uint64_t>(r.counts.accepted + r.counts.rejected));
}

// The portrait's drawing and depth pinned by checksums taken from the plain node-by-node
// evaluation, painting each firing rectangle as it fires: the split tables, the deferred and
// merged painting and the linear-time depth must keep every value. Cascades of single splits
// and of trees, a stage range, another scale factor.
template <class Values>
std::uint64_t checksum(const Values& values) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::int32_t v : values)
    for (int b = 0; b < 32; b += 8) {
      h ^= (static_cast<std::uint32_t>(v) >> b) & 0xffu;
      h *= 1099511628211ull;
    }
  return h;
}

TEST(DetectorScan, PortraitPicturesStayPut) {
  struct Case {
    const char* cascade;
    std::uint32_t min_size, first, last;
    double scale;
    std::uint64_t drawing, depth;  // depth 0: not asked for
    std::size_t detections;
  };
  const Case cases[] = {
      {"haarcascade_frontalface_default.xml", 120, 0, UINT32_MAX, 1.2, 0x524b6a3ab6ab5790ull,
       0xe2fe1f930c987f21ull, 16},
      {"haarcascade_frontalface_default.xml", 60, 1, 3, 1.1, 0xc2c5d8fc515f479bull, 0, 40},
      {"haarcascade_frontalface_alt2.xml", 120, 0, UINT32_MAX, 1.2, 0x578598be0b5c452aull,
       0x9909f699c9b340e4ull, 13},
      {"haarcascade_eye_tree_eyeglasses.xml", 60, 1, 3, 1.1, 0xda66123b363b3a73ull, 0, 0},
      {"haarcascade_upperbody.xml", 30, 0, UINT32_MAX, 1.2, 0x28e360439c8cddcbull,
       0x79895a7069ba3152ull, 4},
  };
  const Portrait p = portrait();
  ASSERT_TRUE(p.rgb);
  for (const Case& k : cases) {
    auto c = HaarClassifier::from_xml(cascade_path(k.cascade));
    if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
    DetectorOptions o;
    o.min_size = k.min_size;
    o.stage_first = k.first;
    o.stage_last = k.last;
    o.scale_factor = k.scale;
    o.want_depth = k.depth != 0;
    common::SerialRunner serial;
    const ScanResult r = detector_scan(*c, p.view(), o, serial);
    EXPECT_EQ(checksum(r.drawing.values()), k.drawing) << k.cascade << " " << k.min_size;
    if (o.want_depth) {
      EXPECT_EQ(checksum(r.depth.values()), k.depth) << k.cascade << " " << k.min_size;
    }
    EXPECT_EQ(r.detections.size(), k.detections) << k.cascade << " " << k.min_size;
  }
}

// OpenCV's raw candidates (minNeighbors 0) and its grouped detections, exactly.
class DetectorAgainstOpenCv : public ::testing::TestWithParam<const char*> {};

TEST_P(DetectorAgainstOpenCv, PortraitDetections) {
  auto c = HaarClassifier::from_xml(cascade_path(GetParam()));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Portrait p = portrait();
  for (const std::uint32_t min_size : {0u, 120u}) {
    const auto raw = run_peer("detect " + cascade_path(GetParam()) + " " + kPortrait + " 0 " +
                              std::to_string(min_size));
    if (!raw) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    DetectorOptions o;
    o.min_size = min_size;
    common::SerialRunner serial;
    const ScanResult r = detector_scan(*c, p.view(), o, serial);
    auto expected = parse_boxes(*raw);
    auto got = r.detections;
    auto order = [](const Box& a, const Box& b) {
      return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    };
    std::ranges::sort(expected, order);
    std::ranges::sort(got, order);
    EXPECT_EQ(got, expected) << "min size " << min_size;
    EXPECT_FALSE(got.empty());

    const auto grouped = run_peer("detect " + cascade_path(GetParam()) + " " + kPortrait +
                                  " 3 " + std::to_string(min_size));
    ASSERT_TRUE(grouped);
    EXPECT_EQ(group_rectangles(r.detections, 3, 0.2), parse_boxes(*grouped))
        << "min size " << min_size;
  }
}

// A cascade that accepts every window it runs shows which windows are run: levels, steps,
// stripes of rows, the window flush with the edges and boxes clipped to the frame.
TEST(DetectorPositions, MatchOpenCvOnNoise) {
  struct Case {
    std::uint32_t w, h;
    double scale;
    std::uint32_t min_size;
  };
  const Case cases[] = {
      {258, 90, 1.1, 32},    // stripes from the first level used, not from the frame
      {141, 300, 1.5, 30},
      {61, 49, 1.2, 0},      // the last row of a level left out by the stripes
      {120, 96, 1.2, 0},
      {97, 97, 2.0, 0},      // factor 2 exactly: step 1
      {191, 50, 1.4142135623730951, 0},  // level sizes from the factor as a float
      {339, 126, 1.2, 0},    // boxes clipped at the right edge
  };
  // In the layout OpenCV writes, which its reader needs.
  const std::string text =
      "<?xml version=\"1.0\"?><opencv_storage><cascade><stageType>BOOST</stageType>"
      "<featureType>HAAR</featureType><height>24</height><width>24</width>"
      "<stageParams><boostType>GAB</boostType><minHitRate>0.995</minHitRate>"
      "<maxFalseAlarm>0.5</maxFalseAlarm><weightTrimRate>0.95</weightTrimRate>"
      "<maxDepth>1</maxDepth><maxWeakCount>1</maxWeakCount></stageParams>"
      "<featureParams><maxCatCount>0</maxCatCount></featureParams><stageNum>1</stageNum>"
      "<stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>-1.</stageThreshold>"
      "<weakClassifiers><_><internalNodes>0 -1 0 0.</internalNodes><leafValues>1. 1."
      "</leafValues></_></weakClassifiers></_></stages><features><_><rects><_>0 0 2 2 1.</_>"
      "</rects><tilted>0</tilted></_></features></cascade></opencv_storage>";
  const std::string xml = quorvane::testing::temp_path("accept_all.xml");
  std::ofstream(xml) << text;
  auto c = HaarClassifier::from_xml(xml);
  ASSERT_TRUE(c);
  std::mt19937 rng(3);
  for (const Case& k : cases) {
    std::vector<std::uint8_t> rgb(std::size_t{k.w} * k.h * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() & 0xFF);
    const std::string png = quorvane::testing::temp_path("noise.png");
    ASSERT_TRUE(common::write_png_rgb(png, k.w, k.h, rgb));
    const auto raw = run_peer("detect " + xml + " " + png + " 0 " + std::to_string(k.min_size) +
                              " " + quorvane::testing::exact(k.scale));
    if (!raw) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    DetectorOptions o;
    o.scale_factor = k.scale;
    o.min_size = k.min_size;
    common::SerialRunner serial;
    const common::FrameView v{rgb.data(), static_cast<std::ptrdiff_t>(k.w) * 3, k.w, k.h,
                              common::PixelFormat::Rgb};
    auto got = detector_scan(*c, v, o, serial).detections;
    auto expected = parse_boxes(*raw);
    auto order = [](const Box& a, const Box& b) {
      return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    };
    std::ranges::sort(got, order);
    std::ranges::sort(expected, order);
    EXPECT_EQ(got, expected) << k.w << " x " << k.h << " at " << k.scale;
  }
}

INSTANTIATE_TEST_SUITE_P(FrontalFace, DetectorAgainstOpenCv,
                         ::testing::Values("haarcascade_frontalface_default.xml",
                                           "haarcascade_frontalface_alt.xml",
                                           "haarcascade_frontalface_alt2.xml"));

}  // namespace
}  // namespace quorvane::tindrel

namespace quorvane::tindrel {
namespace {

// The engine's detector mode is the detector scan plus the engine's own colouring: same
// drawing, depth and detections for any thread count, and the depth view colours the depth.
TEST(DetectorScan, EngineDetectorModeGivesTheDetectorScan) {
  auto c = HaarClassifier::from_xml(cascade_path("haarcascade_frontalface_default.xml"));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Portrait p = portrait();
  ASSERT_TRUE(p.rgb);
  DetectorOptions d;
  d.min_size = p.h / 4;
  d.want_depth = true;
  common::SerialRunner serial;
  const ScanResult want = detector_scan(*c, p.view(), d, serial);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ScanEngine engine(*c);
    ScanOptions o;
    o.mode = ScanMode::Detector;
    o.view = View::Depth;
    common::ThreadPool pool(threads);
    engine.scan(p.view(), o, pool);
    const ScanResult& got = engine.result();
    EXPECT_EQ(got.detections, want.detections);
    ASSERT_EQ(got.drawing.size(), want.drawing.size());
    EXPECT_TRUE(std::equal(got.drawing.values().begin(), got.drawing.values().end(),
                           want.drawing.values().begin()));
    ASSERT_EQ(got.depth.size(), want.depth.size());
    const auto& idx = engine.indices();
    const std::size_t stages = c->stages.size();
    for (std::size_t i = 0; i < want.depth.size(); ++i)
      ASSERT_EQ(idx.samples()[i], want.depth.data()[i] * 255 / stages) << i;
  }
}

}  // namespace
}  // namespace quorvane::tindrel

namespace quorvane::tindrel {
namespace {

// A made-up 6 × 6 cascade with what the node tables leave to the plain evaluation (a feature
// of four rectangles) beside what they take: rotated rectangles in splits and in trees.
HaarClassifier mixed_cascade() {
  HaarClassifier c = cascade({});
  HaarClassifierFeature four{{{0, 0, 3, 3, 1}, {3, 0, 3, 3, -1}, {0, 3, 3, 3, -1}, {3, 3, 3, 3, 1}}};
  HaarClassifierFeature rotated{{{2, 0, 2, 2, 2}, {3, 1, 1, 1, -3}}};
  rotated.tilted_in_file = true;
  HaarClassifierStageClassifier split_four = stump(four.rects, 0.0);
  HaarClassifierStageClassifier split_rotated = stump(rotated.rects, 0.05, {-0.5, 1.0});
  split_rotated.feature = rotated;
  c.features = {{kHalves}, rotated, {kTop}};
  HaarClassifierStageClassifier tree;
  tree.nodes = {{1, 0, 0, 0.0}, {-1, -2, 1, -0.02}};
  tree.leaf_values = {0.75, -1.0, 0.5};
  c.stages = {{1, -1.5, {split_four, split_rotated}},
              {1, -0.5, {tree, tree}},
              {1, 0.0, {split_rotated, stump(kTop, 0.5)}}};
  return c;
}

// Every detector kernel this CPU can run gives what the node-by-node evaluation gives: the
// drawing, depth, counts, positions and boxes, serial and on threads, with its buffers
// reused from frame to frame; single splits and trees, upright and rotated features, stage
// ranges (painting none too) and another scale factor.
TEST(DetectorKernels, EveryKernelGivesTheNodeByNodeResults) {
  struct Case {
    const char* cascade;  // null: mixed_cascade()
    std::uint32_t min_size, first, last;
    double scale;
  };
  const Case cases[] = {
      {"haarcascade_frontalface_default.xml", 120, 0, UINT32_MAX, 1.2},
      {"haarcascade_frontalface_alt2.xml", 100, 0, UINT32_MAX, 1.2},
      {"haarcascade_eye_tree_eyeglasses.xml", 60, 1, 4, 1.3},
      {"haarcascade_upperbody.xml", 60, 0, UINT32_MAX, 1.25},
      {"haarcascade_frontalcatface_extended.xml", 100, 0, 5, 1.2},
      {"haarcascade_frontalface_default.xml", 30, 0, 3, 1.2},  // positions 2 apart too
      {"haarcascade_frontalface_default.xml", 30, 1, 0, 1.2},  // painting nothing
      {nullptr, 40, 0, UINT32_MAX, 1.2},
  };
  const Portrait p = portrait();
  ASSERT_TRUE(p.rgb);
  common::KernelChoice& kernels = detector_kernel_choice();
  const std::size_t plain = kernels.size() - 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cascade != nullptr ? k.cascade : "mixed");
    HaarClassifier c;
    if (k.cascade != nullptr) {
      auto loaded = HaarClassifier::from_xml(cascade_path(k.cascade));
      if (!loaded) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
      c = std::move(*loaded);
    } else {
      c = mixed_cascade();
    }
    DetectorOptions o;
    o.min_size = k.min_size;
    o.stage_first = k.first;
    o.stage_last = k.last;
    o.scale_factor = k.scale;
    o.want_depth = true;
    common::SerialRunner serial;
    ScanResult want;
    {
      const quorvane::testing::ForcedKernel forced(kernels, plain);
      want = detector_scan(c, p.view(), o, serial);
    }
    if (k.first <= k.last) {
      EXPECT_NE(want.drawing.max(), want.drawing.min());
    }
    for (std::size_t i = 0; i < plain; ++i) {
      if (!kernels.usable(i)) continue;
      SCOPED_TRACE(kernels.name(i));
      const quorvane::testing::ForcedKernel forced(kernels, i);
      DetectorBuffers buffers;
      ScanResult got;
      ThreadedRunner threads(3);
      for (common::TaskRunner* runner : {static_cast<common::TaskRunner*>(&serial),
                                         static_cast<common::TaskRunner*>(&threads),
                                         static_cast<common::TaskRunner*>(&serial)}) {
        detector_scan(c, p.view(), o, *runner, buffers, got);
        EXPECT_TRUE(std::ranges::equal(got.drawing.values(), want.drawing.values()));
        EXPECT_TRUE(std::ranges::equal(got.depth.values(), want.depth.values()));
        EXPECT_EQ(got.detections, want.detections);
        EXPECT_EQ(got.counts.accepted, want.counts.accepted);
        EXPECT_EQ(got.counts.rejected, want.counts.rejected);
        ASSERT_EQ(got.levels.size(), want.levels.size());
        for (std::size_t l = 0; l < got.levels.size(); ++l)
          EXPECT_EQ(got.levels[l].positions, want.levels[l].positions);
      }
    }
  }
}

// Buffers kept from a larger frame serve a smaller one and the other way round, a stage range
// change takes effect, and the extremes they report are the drawing's.
TEST(DetectorKernels, KeptBuffersFollowTheFrameAndOptions) {
  auto c = HaarClassifier::from_xml(cascade_path("haarcascade_frontalface_default.xml"));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Portrait p = portrait();
  ASSERT_TRUE(p.rgb);
  const common::FrameView full = p.view();
  common::FrameView part = full;
  part.width = 301;
  part.height = 207;
  DetectorOptions all;
  all.min_size = 40;
  DetectorOptions some = all;
  some.stage_first = 2;
  some.stage_last = 4;
  some.want_depth = true;
  common::SerialRunner serial;
  DetectorBuffers buffers;
  ScanResult got;
  ThreadedRunner threads(4);
  for (const auto& [frame, opt] : {std::pair{full, all}, std::pair{part, some}, std::pair{full, some},
                                   std::pair{part, all}}) {
    const ScanResult want = detector_scan(*c, frame, opt, serial);
    detector_scan(*c, frame, opt, threads, buffers, got);
    EXPECT_TRUE(std::ranges::equal(got.drawing.values(), want.drawing.values()));
    EXPECT_EQ(got.drawing.cols(), frame.width);
    EXPECT_EQ(buffers.max(), want.drawing.max());
    EXPECT_EQ(buffers.min(), want.drawing.min());
    EXPECT_TRUE(std::ranges::equal(got.depth.values(), want.depth.values()));
    EXPECT_EQ(got.detections, want.detections);
  }
}

}  // namespace
}  // namespace quorvane::tindrel
