// The per-window evaluator against the scans themselves: on every window of the portrait, in
// both modes and on one and several threads, its verdicts give the scan's detections and
// counts and its depths rebuild the scan's depth view; traces agree with the records; OpenCV's
// grouping of reject levels on made-up confidences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/thread_pool.h"
#include "png_read.h"
#include "tindrel/scan.h"
#include "tindrel/scan_engine.h"
#include "tindrel/window_trace.h"
#include "support/peers.h"

namespace quorvane::tindrel {
namespace {

struct Freer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

struct Photo {
  std::unique_ptr<std::uint8_t, Freer> rgb;
  std::uint32_t w = 0, h = 0;
  common::FrameView view() const {
    return {rgb.get(), static_cast<std::ptrdiff_t>(3 * std::size_t{w}), w, h,
            common::PixelFormat::Rgb};
  }
};

const Photo& portrait() {
  static const Photo p = [] {
    Photo q;
    const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
    q.rgb.reset(read_png_rgb(path.c_str(), &q.w, &q.h));
    return q;
  }();
  return p;
}

std::string cascade_path(const std::string& name) {
  return std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/" + name;
}

// The depth view rebuilt from the windows' depths: per level the deepest window covering each
// resized pixel, mapped onto the frame as each mode's scan maps its levels.
common::Array2D<std::int32_t> depth_from(const HaarClassifier& c, const TraceFrame& f,
                                         const std::vector<WindowRecord>& windows) {
  const std::uint32_t W = f.grey.width(), H = f.grey.height();
  std::vector<common::Array2D<std::int32_t>> cells;
  for (const LevelInfo& l : f.levels) cells.emplace_back(l.resized_height, l.resized_width);
  for (const WindowRecord& r : windows) {
    auto& a = cells[r.level];
    for (std::uint32_t y = r.y; y < std::min(r.y + c.height, a.rows()); ++y)
      for (std::uint32_t x = r.x; x < std::min(r.x + c.width, a.cols()); ++x)
        a.at(y, x) = std::max(a.at(y, x), r.depth);
  }
  common::Array2D<std::int32_t> out(H, W);
  for (std::size_t i = 0; i < f.levels.size(); ++i) {
    const double s = f.levels[i].scale;
    const auto& a = cells[i];
    for (std::uint32_t Y = 0; Y < H; ++Y)
      for (std::uint32_t X = 0; X < W; ++X) {
        std::uint32_t sx, sy;
        if (f.mode == TraceMode::Heatmap) {
          sx = saturate_u32(X / s);
          sy = saturate_u32(Y / s);
          if (sx >= a.cols() || sy >= a.rows()) continue;
        } else {
          sx = std::min(static_cast<std::uint32_t>(X / s), a.cols() - 1);
          sy = std::min(static_cast<std::uint32_t>(Y / s), a.rows() - 1);
        }
        out.at(Y, X) = std::max(out.at(Y, X), a.at(sy, sx));
      }
  }
  return out;
}

struct ModeCase {
  const char* cascade;
  ScanMode mode;
  std::uint32_t min_face_factor;
  std::uint32_t min_size;
  double scale_factor;
  bool finds_some;  // whether the scan accepts any window
};

class EveryWindow : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EveryWindow, RecordsGiveTheScansDetectionsCountsAndDepth) {
  const ModeCase k = GetParam();
  auto c = HaarClassifier::from_xml(cascade_path(k.cascade));
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const Photo& p = portrait();
  ASSERT_TRUE(p.rgb);
  ScanOptions o;
  o.mode = k.mode;
  o.min_face_factor = k.min_face_factor;
  o.min_size = k.min_size;
  o.scale_factor = k.scale_factor;
  o.want_depth = true;
  for (const unsigned threads : {1u, 5u}) {
    SCOPED_TRACE(threads);
    common::ThreadPool pool(threads);
    common::SerialRunner serial;
    common::TaskRunner& runner = threads == 1 ? static_cast<common::TaskRunner&>(serial) : pool;
    ScanEngine engine(*c);
    engine.scan(p.view(), o, runner);
    const ScanResult& r = engine.result();
    TraceFrame f;
    f.mode = k.mode == ScanMode::Detector ? TraceMode::Detector : TraceMode::Heatmap;
    f.grey = f.mode == TraceMode::Detector ? detector_grey(p.view()) : heatmap_grey(p.view());
    f.levels = r.levels;
    const WindowTracer tracer(*c, f);
    const WindowRecords rec = tracer.records(runner);

    std::vector<Box> accepted;
    std::vector<std::uint64_t> per_level(r.levels.size(), 0);
    for (const WindowRecord& w : rec.windows) {
      if (w.verdict == Verdict::Accepted) accepted.push_back(w.box);
      ++per_level[w.level];
    }
    EXPECT_EQ(!accepted.empty(), k.finds_some);
    EXPECT_EQ(accepted, r.detections);
    EXPECT_EQ(rec.windows.size(),
              static_cast<std::size_t>(r.counts.accepted) + static_cast<std::size_t>(r.counts.rejected));
    for (std::size_t i = 0; i < r.levels.size(); ++i)
      EXPECT_EQ(per_level[i], r.levels[i].positions) << "level " << i;
    const auto rebuilt = depth_from(*c, f, rec.windows);
    EXPECT_TRUE(std::ranges::equal(rebuilt.values(), r.depth.values()));
    if (k.mode == ScanMode::Heatmap) {
      for (const std::uint64_t s : rec.skipped) EXPECT_EQ(s, 0u);
    } else {
      // Every grid position is either evaluated or skipped.
      for (std::size_t i = 0; i < r.levels.size(); ++i) {
        const LevelInfo& l = r.levels[i];
        if (per_level[i] == 0) continue;
        const std::uint32_t step = l.scale >= 2.0 ? 1 : 2;
        const std::uint64_t across = (l.resized_width + 1 - c->width + step - 1) / step;
        EXPECT_EQ((per_level[i] + rec.skipped[i]) % across, 0u) << "level " << i;
      }
    }

    // A trace says what the record says, and its parts add up.
    // Each trace prepares its level's images afresh: some 25 windows spread over the scan.
    for (std::size_t i = 0; i < rec.windows.size(); i += rec.windows.size() / 25 + 1) {
      const WindowRecord& w = rec.windows[i];
      const WindowTrace t = tracer.trace_at(w.level, w.x, w.y);
      EXPECT_EQ(t.record.depth, w.depth);
      EXPECT_EQ(t.record.sum, w.sum);
      EXPECT_EQ(t.record.verdict, w.verdict);
      EXPECT_EQ(t.stages.size(), static_cast<std::size_t>(w.depth));
      for (std::size_t s = 0; s < t.stages.size(); ++s) {
        double sum = 0.0;
        for (std::uint32_t n = 0; n < t.stages[s].node_count; ++n) {
          const TraceNode& node = t.nodes[t.stages[s].first_node + n];
          if (node.leaf_taken) sum += node.leaf;
          EXPECT_EQ(node.fired, !(node.value < node.threshold));
        }
        EXPECT_EQ(sum, t.stages[s].sum);
        EXPECT_EQ(t.stages[s].passed, s + 1 < t.stages.size() || w.verdict == Verdict::Accepted);
      }
    }
    // A detection's own box traces to its accepted window.
    for (std::size_t i = 0; i < r.detections.size(); i += r.detections.size() / 10 + 1) {
      const Box& d = r.detections[i];
      const WindowTrace t = tracer.trace(d);
      EXPECT_TRUE(t.exact);
      EXPECT_EQ(t.record.verdict, Verdict::Accepted);
    }
    // Confidences of accepted windows: every stage passed, the last stage's sum.
    const std::vector<Confidence> conf = tracer.confidences(r.detections);
    ASSERT_EQ(conf.size(), r.detections.size());
    for (const Confidence& cf : conf) EXPECT_EQ(cf.level, static_cast<std::int32_t>(c->stages.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Portrait, EveryWindow,
    ::testing::Values(
        // Raw sums rarely pass a face cascade; the smile cascade's pass in many places.
        ModeCase{"haarcascade_frontalface_default.xml", ScanMode::Heatmap, 4, 0, 1.2, false},
        ModeCase{"haarcascade_smile.xml", ScanMode::Heatmap, 3, 0, 1.2, true},
        ModeCase{"haarcascade_frontalface_default.xml", ScanMode::Detector, 16, 30, 1.1, true},
        ModeCase{"haarcascade_fullbody.xml", ScanMode::Detector, 8, 0, 1.2, false},
        // Trees of two nodes.
        ModeCase{"haarcascade_eye_tree_eyeglasses.xml", ScanMode::Detector, 4, 40, 1.2, true}));

class Traced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cascade_) {
      auto c = HaarClassifier::from_xml(cascade_path("haarcascade_frontalface_default.xml"));
      if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
      cascade_ = std::make_unique<HaarClassifier>(std::move(*c));
    }
  }
  // One scan per mode for the whole suite.
  const WindowTracer& tracer_for(ScanMode mode) {
    static TraceFrame frames[2];
    static std::unique_ptr<WindowTracer> tracers[2];
    const int k = mode == ScanMode::Detector ? 1 : 0;
    if (!tracers[k]) tracers[k] = scanned(mode, frames[k]);
    return *tracers[k];
  }
  std::unique_ptr<WindowTracer> scanned(ScanMode mode, TraceFrame& f) {
    const Photo& p = portrait();
    ScanOptions o;
    o.mode = mode;
    o.min_face_factor = 20;  // detector: windows from 24 pixels, level 0 unscaled
    common::SerialRunner serial;
    ScanEngine engine(*cascade_);
    engine.scan(p.view(), o, serial);
    f.mode = mode == ScanMode::Detector ? TraceMode::Detector : TraceMode::Heatmap;
    f.grey = f.mode == TraceMode::Detector ? detector_grey(p.view()) : heatmap_grey(p.view());
    f.levels = engine.result().levels;
    return std::make_unique<WindowTracer>(*cascade_, f);
  }
  // Kept for the suite, as the tracers that read it.
  static inline std::unique_ptr<HaarClassifier> cascade_;
};

TEST_F(Traced, RefusesBoxesItCannotPlace) {
  struct Case {
    ScanMode mode;
    Box box;
  };
  const Case cases[] = {
      {ScanMode::Heatmap, {-1, 0, 27, 27}},     {ScanMode::Heatmap, {600, 0, 41, 41}},
      {ScanMode::Heatmap, {0, 460, 27, 27}},    {ScanMode::Heatmap, {0, 0, 20, 20}},
      // Sizes 24, 28, 33: boxes of 23, 27, 32; 25 was not scanned.
      {ScanMode::Heatmap, {0, 0, 25, 25}},      {ScanMode::Detector, {0, 0, 23, 40}},
      {ScanMode::Detector, {0, 0, 0, 0}},       {ScanMode::Detector, {630, 470, 24, 24}},
  };
  for (const Case& k : cases) {
    const WindowTracer& t = tracer_for(k.mode);
    EXPECT_THROW(t.trace(k.box), common::InternalError)
        << k.box.x << " " << k.box.y << " " << k.box.width;
  }
}

TEST_F(Traced, ABoxBetweenPositionsTakesTheNearestEvaluatedOne) {
  const WindowTracer& t = tracer_for(ScanMode::Detector);
  // Level 0 steps by 2 pixels: (101, 51) lies between positions.
  const WindowTrace a = t.trace({101, 51, 24, 24});
  EXPECT_EQ(a.level, 0u);
  EXPECT_FALSE(a.exact);
  EXPECT_EQ(a.x % 2, 0u);
  EXPECT_EQ(a.y % 2, 0u);
  EXPECT_LE(std::abs(static_cast<int>(a.x) - 101), 3);
  EXPECT_EQ(std::abs(static_cast<int>(a.y) - 51), 1);
  // A heatmap box of a scanned size lands on its own window.
  const WindowTracer& h = tracer_for(ScanMode::Heatmap);
  // Heatmap level 0 at min_face_factor 20: window size 24, boxes of 23 pixels.
  const WindowTrace b = h.trace({46, 23, 23, 23});
  EXPECT_EQ(b.level, 0u);
  EXPECT_TRUE(b.exact);
}

TEST(GroupConfidences, HighestLevelThenLargestWeightPerCluster) {
  // Two clusters of three near-identical boxes; a far box alone.
  const std::vector<Confidence> raw = {
      {{10, 10, 50, 50}, 25, 0.5},  {{11, 10, 50, 50}, 24, 9.0},  {{10, 11, 50, 50}, 25, 1.5},
      {{200, 10, 50, 50}, 3, -2.0}, {{201, 10, 50, 50}, 3, -1.0}, {{200, 11, 50, 50}, 3, -3.0},
      {{400, 300, 30, 30}, 25, 7.0}};
  const std::vector<Confidence> g = group_confidences(raw, 2, 0.2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].level, 25);
  EXPECT_EQ(g[0].weight, 1.5);
  EXPECT_EQ(g[1].level, 3);
  EXPECT_EQ(g[1].weight, -1.0);
  EXPECT_EQ(group_confidences(raw, 0, 0.2).size(), raw.size());
}

}  // namespace
}  // namespace quorvane::tindrel
