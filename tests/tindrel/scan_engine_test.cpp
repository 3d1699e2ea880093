// The scan engine against the plain scan and the reference: every pixel layout and stride,
// reuse across frames and failures, stage ranges, depth and colour scales.
#include "tindrel/scan_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/task_runner.h"
#include "common/thread_pool.h"
#include "support/log_capture.h"
#include "support/random_scan_input.h"
#include "support/reference_scan.h"
#include "support/scan_compare.h"
#include "support/scan_engine_frames.h"
#include "tindrel/scan.h"
#include "tindrel/normalise.h"

namespace quorvane::tindrel {
namespace {

using common::PixelFormat;
using namespace testing::engine_frames;

struct Plain {
  std::vector<std::uint8_t> indices;
  std::vector<std::string> log;
};

Plain plain_scan(const HaarClassifier& c, const common::RgbImage& rgb, std::uint32_t factor) {
  const testing::LogCapture log;
  Outcome o = c.scan_image(common::RgbImage(rgb), nullptr, factor);
  const auto grey = common::to_grey(std::move(o.dynamic_img));
  return {{grey.samples().begin(), grey.samples().end()}, lines_without_total(lines(log))};
}

void expect_engine_matches(ScanEngine& engine, const HaarClassifier& c, const common::RgbImage& rgb,
                           const common::FrameView& view, std::uint32_t factor,
                           const std::string& what) {
  const Plain want = plain_scan(c, rgb, factor);
  const auto ref = reference::scan_drawing(c, common::to_grey(rgb), factor);
  common::SerialRunner serial;
  ScanOptions opt;
  opt.min_face_factor = factor;
  std::vector<std::string> got_log;
  {
    const testing::LogCapture log;
    engine.scan(view, opt, serial);
    got_log = lines_without_total(lines(log));
  }
  EXPECT_EQ(got_log, want.log) << what;
  const auto idx = engine.indices().samples();
  ASSERT_EQ(std::vector<std::uint8_t>(idx.begin(), idx.end()), want.indices) << what;
  testing::expect_same_drawing(ref, engine.result(), what);
}

TEST(ScanEngineTest, EveryLayoutScansAsTheRgbFrameItShows) {
  std::mt19937 rng(31);
  const struct {
    PixelFormat f;
    std::uint32_t pad;
    bool bottom_up;
  } layouts[] = {{PixelFormat::Rgb, 0, false},  {PixelFormat::Rgb, 5, false},
                 {PixelFormat::Rgb, 0, true},   {PixelFormat::Bgr, 3, true},
                 {PixelFormat::Rgba, 0, false}, {PixelFormat::Bgra, 4, true},
                 {PixelFormat::Grey, 0, false}, {PixelFormat::Grey, 7, true}};
  for (int round = 0; round < 6; ++round) {
    const HaarClassifier c = testing::random_cascade(rng, false);
    const std::uint32_t w = 9 + testing::R(rng) % 60, h = 9 + testing::R(rng) % 50;
    const common::RgbImage rgb = random_rgb(rng, w, h);
    ScanEngine engine(c);
    for (const auto& l : layouts) {
      const common::RgbImage shown = l.f == PixelFormat::Grey ? as_grey_frame(rgb) : rgb;
      const LaidOut frame = lay_out(rgb, l.f, l.pad, l.bottom_up);
      const std::string what = "round " + std::to_string(round) + ", layout " +
                               std::to_string(static_cast<int>(l.f)) + ", pad " +
                               std::to_string(l.pad) + (l.bottom_up ? ", bottom-up" : "");
      try {
        expect_engine_matches(engine, c, shown, frame.view, 1 + round % 4, what);
      } catch (const common::InternalError& e) {
        // Both scans must fail alike; the plain one is tried first.
        ADD_FAILURE() << what << ": " << e.what();
      }
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ScanEngineTest, ReusedAcrossSizesAndFailures) {
  std::mt19937 rng(32);
  const HaarClassifier c = testing::random_cascade(rng, false);
  ScanEngine engine(c);
  common::SerialRunner serial;
  const struct {
    std::uint32_t w, h, factor;
    const char* error;  // nullptr: scans
  } frames[] = {{64, 48, 3, nullptr},
                {20, 30, 2, nullptr},
                {64, 48, 0, "min_face_factor is 0"},
                {64, 48, 12, "below 5"},
                {0, 48, 2, "no drawing values"},
                {100, 20, 2, nullptr},
                {64, 48, 3, nullptr},
                {9, 9, 1, nullptr}};
  std::size_t first_64 = 0;
  for (const auto& f : frames) {
    const std::string what =
        std::to_string(f.w) + "x" + std::to_string(f.h) + " factor " + std::to_string(f.factor);
    const common::RgbImage rgb = random_rgb(rng, std::max(f.w, 1u), f.h);
    if (f.error != nullptr) {
      const LaidOut frame =
          lay_out(f.w == 0 ? common::RgbImage(0, f.h) : rgb, PixelFormat::Rgb, 0, false);
      ScanOptions opt;
      opt.min_face_factor = f.factor;
      try {
        engine.scan(frame.view, opt, serial);
        ADD_FAILURE() << what << ": no error";
      } catch (const common::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find(f.error), std::string::npos)
            << what << ": " << e.what();
      }
      EXPECT_TRUE(engine.result().drawing.empty()) << what;
      EXPECT_EQ(engine.indices().sample_count(), 0u) << what;
      continue;
    }
    const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, 0, false);
    expect_engine_matches(engine, c, rgb, frame.view, f.factor, what);
    // Scratch memory follows the largest frame so far; the results, the current one.
    EXPECT_GE(engine.memory_bytes(), std::size_t{f.w} * f.h * 5) << what;
    if (f.w == 64) {
      EXPECT_GE(engine.memory_bytes(), first_64) << what;
      first_64 = engine.memory_bytes();
    }
  }
}

// A level can have windows in one frame and none in the next (a cascade taller than wide
// whose window no longer fits the level's height): what its windows left in the first frame
// must not reach the second's drawing, with either place for the difference values.
TEST(ScanEngineTest, LevelWithoutWindowsAfterOneWithThem) {
  std::mt19937 rng(41);
  int frames_checked = 0;
  for (int round = 0; round < 60; ++round) {
    HaarClassifier c = testing::random_cascade(rng, false);
    if (c.width == c.height) continue;
    for (const auto sums :
         {ScanOptions::DrawingSums::LevelArrays, ScanOptions::DrawingSums::FullArray}) {
      ScanEngine engine(c);
      common::SerialRunner serial;
      ScanOptions opt;
      opt.drawing_sums = sums;
      for (int frame = 0; frame < 4; ++frame) {
        const std::uint32_t w = 12 + testing::R(rng) % 40, h = 12 + testing::R(rng) % 40;
        const common::RgbImage rgb = random_rgb(rng, w, h);
        const std::uint32_t factor = 1 + testing::R(rng) % 3;
        const testing::Drawn want = testing::reference_drawing(c, common::to_grey(rgb), factor);
        testing::expect_same_drawing(want,
                                     testing::engine_drawing(engine, rgb, factor, serial, opt),
                                     std::to_string(w) + "x" + std::to_string(h));
        if (::testing::Test::HasFatalFailure()) return;
        ++frames_checked;
      }
    }
  }
  EXPECT_GT(frames_checked, 100);
}

// A resized frame too wide for 32-bit rectangle offsets is refused before its resize: a
// 720000 × 10 frame at window size 5 of a 24-wide cascade is resized to 4320001 × 61, under
// the 2^28-pixel limit, and a rectangle reaching row 510 allows strides up to about 4.2 million.
TEST(ScanEngineTest, TooWideForOffsetsFailsBeforeAnyWork) {
  HaarClassifier c;
  c.width = 24;
  c.height = 2;
  HaarClassifierStageClassifier w;
  w.feature.rects = {{0, 255, 1, 255, 1}};
  w.threshold = 0.0;
  w.leaf_values = {0.0, 1.0};
  c.stages = {{1, 0.5, {w}}};
  ScanEngine engine(c);
  common::SerialRunner serial;
  const std::uint32_t width = 720000, height = 10;
  std::vector<std::uint8_t> grey(std::size_t{width} * height, 50);
  const common::FrameView view{grey.data(), width, width, height, PixelFormat::Grey};
  ScanOptions opt;
  opt.min_face_factor = 2;
  try {
    engine.scan(view, opt, serial);
    ADD_FAILURE() << "no error";
  } catch (const common::InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("too wide for 32-bit rectangle offsets"),
              std::string::npos)
        << e.what();
  }
  // Nothing of the resized frame (about 1.3 GB of integral image and lane blocks) was made.
  EXPECT_LT(engine.memory_bytes(), std::size_t{width} * height * 16);
}

// A black 10 × 18 frame, factor 2: one window size, 9, scale 4, resized to 3 × 5, window
// positions (0, 0), (0, 1), (0, 2) of a 2 × 2 cascade. Frame column X maps to resized column
// X / 4 and row Y to Y / 4. Every feature value is 0.
//   stage 0: weak A, rect (0, 0) 1 × 1, weight 1, fires (threshold −1), leaf 1: passes;
//   stage 1: weak B, rect (1, 1) 1 × 1, weight 2, fires, leaf 1, stage threshold 1.5: rejects;
//   stage 2: never runs.
// So A paints resized cells (0, y), B paints (1, y + 1), and each window ran 2 of 3 stages.
HaarClassifier hand_cascade() {
  const auto weak = [](std::uint8_t at, std::int16_t weight) {
    HaarClassifierStageClassifier w;
    w.feature.rects = {{at, at, 1, 1, weight}};
    w.threshold = -1.0;
    w.leaf_values = {0.0, 1.0};
    return w;
  };
  HaarClassifier c;
  c.width = c.height = 2;
  c.stages = {{1, 0.5, {weak(0, 1)}}, {1, 1.5, {weak(1, 2)}}, {1, 0.5, {weak(0, 100)}}};
  return c;
}

struct HandScan {
  std::vector<std::int32_t> drawing, depth;
  std::vector<std::uint8_t> indices;
  WindowCounts counts;
};

HandScan hand_scan(const ScanOptions& opt) {
  const HaarClassifier c = hand_cascade();
  ScanEngine engine(c);
  common::SerialRunner serial;
  const LaidOut frame = lay_out(common::RgbImage(10, 18), PixelFormat::Rgb, 0, false);
  engine.scan(frame.view, opt, serial);
  const auto& r = engine.result();
  const auto idx = engine.indices().samples();
  return {{r.drawing.values().begin(), r.drawing.values().end()},
          {r.depth.values().begin(), r.depth.values().end()},
          {idx.begin(), idx.end()},
          r.counts};
}

// The frame-size picture with `v` where resized column X / 4 is in [c0, c1) and resized row
// Y / 4 in [r0, r1).
std::vector<std::int32_t> frame_cells(std::initializer_list<std::array<int, 5>> parts) {
  std::vector<std::int32_t> out(10 * 18, 0);
  for (const auto& [c0, c1, r0, r1, v] : parts)
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 10; ++x)
        if (x / 4 >= c0 && x / 4 < c1 && y / 4 >= r0 && y / 4 < r1) out[y * 10 + x] += v;
  return out;
}

TEST(ScanEngineTest, StageRangeAndDepthByHand) {
  const struct {
    const char* name;
    std::uint32_t first, last;
    std::vector<std::int32_t> drawing;
  } cases[] = {
      {"all stages", 0, 0xFFFFFFFF, frame_cells({{0, 1, 0, 3, 1}, {1, 2, 1, 4, 2}})},
      {"stage 0 only", 0, 0, frame_cells({{0, 1, 0, 3, 1}})},
      {"stage 1 only", 1, 1, frame_cells({{1, 2, 1, 4, 2}})},
      {"stage 2, which never runs", 2, 5, frame_cells({})},
      {"an empty range", 1, 0, frame_cells({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOptions opt;
    opt.min_face_factor = 2;
    opt.stage_first = c.first;
    opt.stage_last = c.last;
    opt.want_depth = true;
    const HandScan s = hand_scan(opt);
    EXPECT_EQ(s.drawing, c.drawing);
    // Windows still run every stage: three rejections at stage 1, depth 2 under every window.
    EXPECT_EQ(s.counts.accepted, 0);
    EXPECT_EQ(s.counts.rejected, 3);
    // Window (0, y) covers resized columns 0 … 1 and rows y … y + 1.
    EXPECT_EQ(s.depth, frame_cells({{0, 2, 0, 4, 2}}));
  }
  ScanOptions opt;
  opt.min_face_factor = 2;
  const HandScan heat = hand_scan(opt);
  EXPECT_TRUE(heat.depth.empty()) << "depth only when asked";
  opt.view = View::Depth;
  const HandScan depth = hand_scan(opt);
  std::vector<std::uint8_t> want(10 * 18);
  const auto d = frame_cells({{0, 2, 0, 4, 2}});
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = d[i] == 2 ? 170 : 0;  // 2 · 255 / 3
  EXPECT_EQ(depth.indices, want);
}

// Stage counts are kept in bytes up to 255 stages and in words past them: a cascade of 256 or
// 300 stages that every window passes must give its full count, in both modes and on threads.
TEST(ScanEngineTest, DepthPastTwoHundredAndFiftyFiveStages) {
  common::RgbImage rgb(24, 24);
  std::mt19937 rng(7);
  for (std::uint8_t& v : rgb.samples()) v = static_cast<std::uint8_t>(rng());
  const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, 0, false);
  common::ThreadPool pool(3);
  common::SerialRunner serial;
  for (const std::uint32_t stages : {255u, 256u, 300u})
    for (const ScanMode mode : {ScanMode::Heatmap, ScanMode::Detector})
      for (common::TaskRunner* runner : {static_cast<common::TaskRunner*>(&serial),
                                         static_cast<common::TaskRunner*>(&pool)}) {
        SCOPED_TRACE(std::to_string(stages) + (mode == ScanMode::Detector ? " detector" : " heatmap") +
                     " on " + std::to_string(runner->concurrency()));
        HaarClassifier c;
        c.width = c.height = 4;
        HaarClassifierStageClassifier w;
        w.feature.rects = {{0, 0, 1, 1, 1}};
        w.threshold = -1e30;  // always fires
        w.leaf_values = {0.0, 1.0};
        c.stages.assign(stages, {1, 0.5, {w}});
        ScanEngine engine(c);
        ScanOptions opt;
        opt.mode = mode;
        opt.min_face_factor = 2;
        opt.view = View::Depth;
        engine.scan(frame.view, opt, *runner);
        const auto depth = engine.result().depth.values();
        ASSERT_FALSE(depth.empty());
        EXPECT_EQ(*std::max_element(depth.begin(), depth.end()), static_cast<std::int32_t>(stages));
        EXPECT_TRUE(std::ranges::all_of(depth, [&](std::int32_t v) {
          return v == 0 || v == static_cast<std::int32_t>(stages);
        }));
      }
}

TEST(ScanEngineTest, ColourScalesByHand) {
  const std::vector<std::int32_t> v = {-2147483647 - 1, -20, -10, 0, 5, 10, 30, 2147483647};
  std::vector<std::uint8_t> out(v.size());
  const struct {
    std::int64_t lo, hi;
    std::vector<std::uint8_t> want;
  } fixed[] = {
      // (clamp(v) − lo) · 255 / (hi − lo), truncated; outliers held at the ends.
      {-10, 10, {0, 0, 0, 127, 191, 255, 255, 255}},
      {0, 1, {0, 0, 0, 0, 255, 255, 255, 255}},
      {-9223372036854775807 - 1, 9223372036854775807, {127, 127, 127, 127, 127, 127, 127, 127}},
  };
  for (const auto& f : fixed) {
    fixed_indices(v.data(), out.data(), v.size(), f.lo, f.hi);
    EXPECT_EQ(out, f.want) << f.lo << " … " << f.hi;
  }
  EXPECT_THROW(fixed_indices(v.data(), out.data(), v.size(), 5, 5), common::InternalError);

  // 128 + trunc(v · 127 / max |v|).
  const std::vector<std::int32_t> z = {-50, 0, 25, 100, -100};
  std::vector<std::uint8_t> zo(z.size());
  zero_centre_indices(z.data(), zo.data(), z.size(), 100, -100);
  EXPECT_EQ(zo, (std::vector<std::uint8_t>{65, 128, 159, 255, 1}));
  zero_centre_indices(z.data(), zo.data(), z.size(), 100, -50);
  EXPECT_EQ(zo[0], 65);
  const std::vector<std::int32_t> zeros(3, 0);
  std::vector<std::uint8_t> zz(3);
  zero_centre_indices(zeros.data(), zz.data(), 3, 0, 0);
  EXPECT_EQ(zz, (std::vector<std::uint8_t>{128, 128, 128}));
  const std::vector<std::int32_t> extremes = {-2147483647 - 1, 2147483647};
  zero_centre_indices(extremes.data(), zz.data(), 2, 2147483647, -2147483647 - 1);
  EXPECT_EQ(zz[0], 1);
  EXPECT_EQ(zz[1], 254);  // 2147483647 · 127 / 2147483648 truncates to 126

  const std::vector<std::int32_t> depth = {0, 1, 2, 3};
  std::vector<std::uint8_t> dout(4);
  depth_indices(depth.data(), dout.data(), 4, 3);
  EXPECT_EQ(dout, (std::vector<std::uint8_t>{0, 85, 170, 255}));
  depth_indices(depth.data(), dout.data(), 4, 0);
  EXPECT_EQ(dout, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Through the engine, on the hand-worked frame (values 0, 1 and 2).
  ScanOptions opt;
  opt.min_face_factor = 2;
  opt.colour_scale = ColourScale::Fixed;
  opt.range_lo = 0;
  opt.range_hi = 2;
  const HandScan s = hand_scan(opt);
  for (std::size_t i = 0; i < s.drawing.size(); ++i)
    ASSERT_EQ(s.indices[i], s.drawing[i] * 255 / 2) << i;
  opt.colour_scale = ColourScale::ZeroCentre;
  const HandScan zc = hand_scan(opt);
  for (std::size_t i = 0; i < zc.drawing.size(); ++i)
    ASSERT_EQ(zc.indices[i], 128 + zc.drawing[i] * 127 / 2) << i;
}

}  // namespace
}  // namespace quorvane::tindrel
