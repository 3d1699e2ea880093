// One frame on many threads: the engine's bytes, counts and log lines for every thread count
// equal the single-thread scan's and the reference's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "support/peers.h"
#include "support/photos.h"
#include "support/reference_scan.h"
#include "support/scan_compare.h"
#include "support/scan_engine_frames.h"
#include "tindrel/depth_cover.h"
#include "tindrel/scan.h"
#include "tindrel/scan_engine.h"

namespace quorvane::tindrel {
namespace {

using common::PixelFormat;
using namespace testing::engine_frames;

#if defined(__SANITIZE_THREAD__)
// Other tests divide this count, rounding down: six gives kRounds / 2 = 3 rounds and kRounds / 4 =
// 1. A value below four would leave the kRounds / 4 loop with no rounds, and its test would pass
// without checking anything.
constexpr int kRounds = 6;  // ThreadSanitizer runs the same code about ten times slower
#else
constexpr int kRounds = 40;
#endif

// Builds a pool for each of four fixed sizes plus the machine's own thread count. On a machine
// with 1, 2, 3 or 8 hardware threads that size appears twice, which only repeats the comparison.
std::vector<std::unique_ptr<common::ThreadPool>> pools() {
  std::vector<std::unique_ptr<common::ThreadPool>> out;
  for (const unsigned n : {1u, 2u, 3u, 8u, common::ThreadPool::hardware_threads()})
    out.push_back(std::make_unique<common::ThreadPool>(n));
  return out;
}

// Works in two steps: the serial engine's output is first held against the reference, then becomes
// the expected value for every pool. A mismatch in the first step points at the scan itself, one
// in the second at the threading.
TEST(ScanEngineThreadsTest, SameBitsForEveryThreadCount) {
  // The fixed seed repeats the same draws on each run, so a failing round can be reproduced from
  // its number. Adding or reordering draws changes every later frame, and with them the totals
  // checked at the end.
  std::mt19937 rng(20261221);
  auto runners = pools();
  int scanned = 0, failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const HaarClassifier c = testing::random_cascade(rng, round % 3 == 2);
    const std::uint32_t w = 8 + testing::R(rng) % 90, h = 8 + testing::R(rng) % 70;
    const common::RgbImage rgb = random_rgb(rng, w, h);
    // The last two arguments cycle with periods five and two, which share no factor, so ten
    // consecutive rounds meet every pairing of them.
    const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, round % 5, round % 2 == 1);
    // This engine serves all four factors of the round in turn, while each pool gets a new engine
    // per factor, so state left over from an earlier factor would show up as a difference.
    ScanEngine serial_engine(c);
    common::SerialRunner serial;
    for (const std::uint32_t factor : {1u, 2u, 3u, 5u}) {
      ScanOptions opt;
      opt.min_face_factor = factor;
      opt.want_depth = factor == 2;
      const Outputs want = engine_outputs(serial_engine, frame.view, opt, serial);
      // Stays empty when the reference throws InternalError. Any other exception leaves the try
      // block and fails the test.
      std::optional<reference::ScanDrawing> ref;
      try {
        ref = reference::scan_drawing(c, common::to_grey(rgb), factor);
      } catch (const common::InternalError&) {
      }
      // Both sides must agree on whether the frame can be scanned at all: a reference result goes
      // with an empty error text, a reference failure with a non-empty one.
      ASSERT_EQ(ref.has_value(), want.error.empty()) << want.error;
      (ref ? scanned : failed)++;
      if (ref) {
        // This form of std::equal takes its length from want.drawing, so the reference must hold
        // at least as many values.
        ASSERT_TRUE(
            std::equal(want.drawing.begin(), want.drawing.end(), ref->full.values().begin()));
      }
      for (auto& pool : runners) {
        const std::string what = "round " + std::to_string(round) + ", " + std::to_string(w) + "x" +
                                 std::to_string(h) + ", factor " + std::to_string(factor) + ", " +
                                 std::to_string(pool->concurrency()) + " threads";
        ScanEngine engine(c);
        // Also runs for frames that failed serially; the failed outputs are then what each pool
        // has to reproduce.
        expect_same(want, engine_outputs(engine, frame.view, opt, *pool), what);
        // A fatal assertion inside a helper returns only from that helper, so the test has to look
        // for the failure itself to stop here.
        if (HasFatalFailure()) return;
      }
    }
  }
  // Keeps the test from passing on frames that mostly fail: 40 rounds of four factors make 160
  // attempts, of which more than 60 must scan. The next check needs at least one failure, so that
  // the error path is compared too.
  EXPECT_GT(scanned, kRounds * 3 / 2);
  EXPECT_GT(failed, 0);
}

// Both ways of keeping the difference values, forced, on frames and factors where the
// automatic choice takes one or the other, each with the tiles' own integral images and with
// the levels': the reference's bytes on every thread count.
TEST(ScanEngineThreadsTest, BothDrawingSumsGiveTheReference) {
  std::mt19937 rng(919);
  auto runners = pools();
  using Sums = ScanOptions::DrawingSums;
  for (int round = 0; round < kRounds / 4; ++round) {
    const HaarClassifier c = testing::random_cascade(rng, round % 3 == 2);
    const std::uint32_t w = 8 + testing::R(rng) % 150, h = 8 + testing::R(rng) % 110;
    const common::RgbImage rgb = random_rgb(rng, w, h);
    const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, 0, false);
    for (const std::uint32_t factor : {1u, 2u, 4u}) {
      std::optional<reference::ScanDrawing> ref;
      try {
        ref = reference::scan_drawing(c, common::to_grey(rgb), factor);
      } catch (const common::InternalError&) {
      }
      if (!ref) continue;
      // Its options leave drawing_sums and tile_images at their defaults, so the expected output
      // comes from the engine's own choice.
      ScanEngine auto_engine(c);
      common::SerialRunner serial;
      ScanOptions opt;
      opt.min_face_factor = factor;
      // Every colour scale, and the depth view, which writes no indices from the drawing.
      opt.colour_scale = static_cast<ColourScale>(round % 3);
      opt.range_lo = -40;
      opt.range_hi = 300;
      // With ten rounds, rounds 3 and 7 use the depth view and the others the heat view.
      opt.view = round % 4 == 3 ? View::Depth : View::Heat;
      // Must be taken before the loops below write the forced settings into the same opt.
      const Outputs want = engine_outputs(auto_engine, frame.view, opt, serial);
      ASSERT_TRUE(std::equal(want.drawing.begin(), want.drawing.end(), ref->full.values().begin()));
      // Two ways of summing times two sources of tile images give four forced combinations, each
      // scanned twice on every pool.
      for (const Sums sums : {Sums::FullArray, Sums::LevelArrays})
      for (const auto images : {ScanOptions::TileImages::Own, ScanOptions::TileImages::Level}) {
        opt.drawing_sums = sums;
        opt.tile_images = images;
        for (auto& pool : runners) {
          const std::string what =
              "round " + std::to_string(round) + ", " + std::to_string(w) + "x" +
              std::to_string(h) + ", factor " + std::to_string(factor) +
              (sums == Sums::FullArray ? ", full array, " : ", level arrays, ") +
              (images == ScanOptions::TileImages::Own ? "own tile images, " : "level images, ") +
              std::to_string(pool->concurrency()) + " threads";
          ScanEngine engine(c);
          expect_same(want, engine_outputs(engine, frame.view, opt, *pool), what);
          // A second frame on the same engine: the arrays start from zero again.
          expect_same(want, engine_outputs(engine, frame.view, opt, *pool), what + ", again");
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// The depth cover in pieces of rows and strips of columns on every pool, against each pixel's
// windows looked at one by one: levels wider than a strip, windows wider and taller than the
// pieces, counts in bytes and in 32 bits.
TEST(ScanEngineThreadsTest, DepthCoverInPieces) {
  std::mt19937 rng(78);
  auto runners = pools();
  // The window must fit the frame, or the unsigned position counts below would wrap. The 1 x 1
  // window makes the cover equal to the positions themselves, and the 300 x 3 case leaves a single
  // row of positions.
  const struct {
    std::uint32_t width, height, cw, ch;
    bool wide;
  } cases[] = {{700, 30, 9, 12, false},
               {513, 9, 24, 5, true},
               {256, 40, 1, 1, false},
               {300, 3, 3, 3, false},
               {40, 200, 17, 30, true}};
  for (const auto& k : cases) {
    // Number of window positions per row and per column: 700 wide with a 9-wide window gives 692.
    const std::uint32_t xr = k.width - k.cw + 1, yr = k.height - k.ch + 1;
    StageCounts positions;
    positions.resize(std::size_t{xr} * yr, k.wide);
    std::vector<std::int32_t> p(std::size_t{xr} * yr);
    // Values run from 0 to 25, so the same range fits both the byte and the 32-bit storage.
    for (auto& v : p) v = static_cast<std::int32_t>(testing::R(rng) % 26);
    // Taken after resize, so that the writer refers to the storage with its final size and cell
    // width.
    const StageCountsOut o = positions.out();
    for (std::size_t i = 0; i < p.size(); ++i) o.set(i, static_cast<std::size_t>(p[i]));
    std::vector<std::int32_t> want(std::size_t{k.width} * k.height, 0);
    for (std::uint32_t y = 0; y < yr; ++y)
      for (std::uint32_t x = 0; x < xr; ++x)
        for (std::uint32_t dy = 0; dy < k.ch; ++dy)
          for (std::uint32_t dx = 0; dx < k.cw; ++dx) {
            // Each window pushes its count onto every pixel it covers and the larger one stays: a
            // pixel under windows counting 4 and 17 ends at 17. Starting from zero is sound
            // because no count is negative.
            std::int32_t& c = want[std::size_t{y + dy} * k.width + x + dx];
            c = std::max(c, p[std::size_t{y} * xr + x]);
          }
    for (auto& pool : runners) {
      StageCounts got;
      cover_depth(positions, xr, yr, k.width, k.height, k.cw, k.ch, got, *pool);
      // The lambda is generic because the cell type depends on the storage chosen; the cast brings
      // either width to the type of want. A failed ASSERT_EQ leaves only the lambda, so the
      // remaining pools are still compared.
      got.visit([&](const auto* cells) {
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(static_cast<std::int32_t>(cells[i]), want[i])
              << k.width << "x" << k.height << ", pixel " << i << ", " << pool->concurrency()
              << " threads";
      });
    }
  }
}

// One engine per pool kept across frames of changing sizes, depth included.
TEST(ScanEngineThreadsTest, ReusedEnginesStayIdentical) {
  std::mt19937 rng(77);
  const HaarClassifier c = testing::random_cascade(rng, false);
  auto runners = pools();
  // engines[i] is always run with runners[i], so each engine meets one thread count while frame
  // sizes, factors, views and first stages change under it.
  std::vector<std::unique_ptr<ScanEngine>> engines;
  for (std::size_t i = 0; i < runners.size(); ++i)
    engines.push_back(std::make_unique<ScanEngine>(c));
  ScanEngine serial_engine(c);
  common::SerialRunner serial;
  for (int frame_no = 0; frame_no < 12; ++frame_no) {
    const std::uint32_t w = 10 + testing::R(rng) % 150, h = 10 + testing::R(rng) % 120;
    const LaidOut frame = lay_out(random_rgb(rng, w, h), PixelFormat::Bgra, 0, false);
    ScanOptions opt;
    opt.min_face_factor = 1 + testing::R(rng) % 4;
    opt.view = frame_no % 3 == 0 ? View::Depth : View::Heat;
    opt.stage_first = testing::R(rng) % 2;
    const Outputs want = engine_outputs(serial_engine, frame.view, opt, serial);
    // Copied out so that the expected depth does not depend on what the serial engine holds later.
    const std::vector<std::int32_t> want_depth(serial_engine.result().depth.values().begin(),
                                               serial_engine.result().depth.values().end());
    for (std::size_t i = 0; i < runners.size(); ++i) {
      const std::string what = "frame " + std::to_string(frame_no) + ", " +
                               std::to_string(runners[i]->concurrency()) + " threads";
      expect_same(want, engine_outputs(*engines[i], frame.view, opt, *runners[i]), what);
      const auto& d = engines[i]->result().depth.values();
      // The four-iterator form also compares lengths, so after a heat frame the pooled engine's
      // depth must match the serial engine's in size as well as content.
      EXPECT_TRUE(std::equal(want_depth.begin(), want_depth.end(), d.begin(), d.end())) << what;
      if (HasFatalFailure()) return;
    }
  }
}

// A cascade whose stages pass or reject with the frame's content: each stage has two
// one-rectangle weak classifiers that fire where the rectangle's mean exceeds a random level,
// and rejects when neither fires.
HaarClassifier content_cascade(std::mt19937& rng) {
  HaarClassifier c;
  c.width = static_cast<std::uint8_t>(3 + testing::R(rng) % 6);
  c.height = static_cast<std::uint8_t>(3 + testing::R(rng) % 6);
  for (int s = 0; s < 5; ++s) {
    // With leaves of -1 and 1, two weak classifiers sum to -2, 0 or 2. Only -2 lies below -0.5, so
    // one firing classifier is enough to pass the stage.
    HaarClassifierStage stage{1, -0.5, {}};
    for (int k = 0; k < 2; ++k) {
      HaarClassifierStageClassifier w;
      const auto x = static_cast<std::uint8_t>(testing::R(rng) % c.width);
      const auto y = static_cast<std::uint8_t>(testing::R(rng) % c.height);
      // Limited by what remains to the right of x, so the rectangle stays inside the window: width
      // 6 and x = 4 allow a width of 1 or 2. The height follows the same rule.
      const auto rw = static_cast<std::uint8_t>(1 + testing::R(rng) % (c.width - x));
      const auto rh = static_cast<std::uint8_t>(1 + testing::R(rng) % (c.height - y));
      w.feature.rects = {{x, y, rw, rh, 1}};
      // Scales the level by the area because the feature is a sum, not a mean: a 2 x 3 rectangle
      // at level 50 gets the threshold 300.
      w.threshold = static_cast<double>(rw * rh) * (20 + testing::R(rng) % 60);
      w.leaf_values = {-1.0, 1.0};
      stage.weak_classifiers.push_back(std::move(w));
    }
    c.stages.push_back(std::move(stage));
  }
  return c;
}

// Depth and stage ranges against the reference's brute-force depth.
TEST(ScanEngineThreadsTest, DepthAndStageRangeMatchTheReference) {
  std::mt19937 rng(4242);
  auto runners = pools();
  int deep = 0, accepting = 0;
  for (int round = 0; round < kRounds / 2; ++round) {
    const HaarClassifier c =
        round % 2 == 0 ? content_cascade(rng) : testing::random_cascade(rng, false);
    const std::uint32_t w = 8 + testing::R(rng) % 60, h = 8 + testing::R(rng) % 50;
    const common::RgbImage rgb = random_rgb(rng, w, h);
    const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, 0, false);
    const std::uint32_t factor = 1 + testing::R(rng) % 3;
    // The last stage is drawn as an offset from the first, so the range is never reversed: first
    // is 0 to 2, and last at most two more.
    const std::uint32_t first = testing::R(rng) % 3, last = first + testing::R(rng) % 3;
    std::optional<reference::DepthScan> ref;
    try {
      ref = reference::scan_depth(c, common::to_grey(rgb), factor, first, last);
    } catch (const common::InternalError&) {
      // Skipped frames add to neither deep nor accepting, so the floors at the end count only
      // frames that were really compared.
      continue;
    }
    ScanOptions opt;
    opt.min_face_factor = factor;
    opt.view = View::Depth;
    opt.stage_first = first;
    opt.stage_last = last;
    for (auto& pool : runners) {
      const std::string what = "round " + std::to_string(round) + ", " +
                               std::to_string(pool->concurrency()) + " threads";
      ScanEngine engine(c);
      engine.scan(frame.view, opt, *pool);
      const auto& r = engine.result();
      ASSERT_TRUE(std::equal(ref->depth.values().begin(), ref->depth.values().end(),
                             r.depth.values().begin(), r.depth.values().end()))
          << what;
      ASSERT_TRUE(std::equal(ref->drawing.full.values().begin(), ref->drawing.full.values().end(),
                             r.drawing.values().begin(), r.drawing.values().end()))
          << what;
      // The detections are the windows the counts call accepted, wherever a tile found them.
      ASSERT_EQ(r.detections, ref->detections) << what;
      ASSERT_EQ(r.detections.size(), static_cast<std::size_t>(r.counts.accepted)) << what;
    }
    accepting += !ref->detections.empty();
    const auto& d = ref->depth.values();
    // Counts a frame only when it shows at least three distinct depths; a plain split into two
    // values is not enough.
    deep += std::set<std::int32_t>(d.begin(), d.end()).size() > 2;
  }
  // Guards against a comparison of nearly uniform results: with 40 rounds, at least 5 of the 20
  // frames must have varied depths, and at least 5 must have a detection.
  EXPECT_GE(deep, kRounds / 8) << "too few frames with varied depths";
  EXPECT_GE(accepting, kRounds / 8) << "too few frames with accepted windows";
}

// OpenCV's cascades on the committed portrait, through every pool, against the reference.
TEST(ScanEngineThreadsTest, RealCascadesOnThePortrait) {
  if (testing::opencv_cascades().empty()) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  const auto rgb = testing::photo_image(testing::kPortraitFile);
  const LaidOut frame = lay_out(rgb, PixelFormat::Rgb, 0, false);
  const common::GreyImage grey = common::to_grey(rgb);
  auto runners = pools();
  int cascades = 0;
  for (const auto& [file, c] : testing::opencv_cascades()) {
#if defined(__SANITIZE_THREAD__)
    // Limits the slow sanitizer build to one cascade, which is why the count check at the end is
    // compiled out there.
    if (file != "haarcascade_frontalface_default.xml") continue;
#endif
    ++cascades;
    const std::uint32_t factor = 4;
    // Not wrapped in a try block, unlike the random frames: every cascade is expected to scan the
    // portrait, and an exception fails the test.
    const auto ref = reference::scan_drawing(c, grey, factor);
    for (auto& pool : runners) {
      ScanEngine engine(c);
      ScanOptions opt;
      opt.min_face_factor = factor;
      engine.scan(frame.view, opt, *pool);
      testing::expect_same_drawing(ref, engine.result(),
                                   file + ", " + std::to_string(pool->concurrency()) + " threads");
    }
  }
#if !defined(__SANITIZE_THREAD__)
  EXPECT_GT(cascades, 5);
#endif
}

}  // namespace
}  // namespace quorvane::tindrel
