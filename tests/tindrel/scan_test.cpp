// The plain scan's pieces: one window size painted and evaluated, window growth and geometry,
// the scale text, the progress lines and the frames it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/check.h"
#include "support/kernel_run.h"
#include "support/log_capture.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::LogCapture;
// Runs small hand-made cascades over a tiny frame and compares the painted drawing and the window
// counts with values worked out by hand, then checks window growth, resize geometry and whole
// scans through scan_image. The stump, stage and cascade helpers nest into one classifier, which
// run_windows passes to the shared kernel runner. The whole-scan tests start a LogCapture before
// scanning, because window sizes and counts are read back from the log. Input that cannot be
// scanned is expected to throw InternalError, matched by a piece of its message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A weak classifier takes leaf 0 below its threshold and leaf 1 otherwise. With the default leaves
// 0 and 1 and a stage threshold of 0.5, a window passes exactly when its stump fires.
HaarClassifierStageClassifier stump(std::vector<HaarClassifierFeatureRect> rects,
                                    double threshold, std::vector<double> leaves = {0.0, 1.0}) {
  HaarClassifierStageClassifier w;
  w.feature.rects = std::move(rects);
  w.threshold = threshold;
  w.leaf_values = std::move(leaves);
  return w;
}

HaarClassifierStage stage(std::vector<HaarClassifierStageClassifier> weak, double treshold) {
  return {1, treshold, std::move(weak)};
}

HaarClassifier cascade(std::uint8_t w, std::uint8_t h, std::vector<HaarClassifierStage> stages) {
  HaarClassifier c;
  c.width = w;
  c.height = h;
  c.stages = std::move(stages);
  return c;
}

// A 6 × 6 grey image, black but for one pixel of 100 at (1, 1).
common::GreyImage one_bright_pixel() {
  common::GreyImage g(6, 6);
  g.set(1, 1, 100);
  return g;
}

// Runs every position of a 2 × 2 cascade window over `image` (no resize: scale 1).
testing::KernelRun run_windows(const HaarClassifier& c, const common::GreyImage& image) {
  // The last two arguments count positions: 6 - 2 = 4 each way, so 16 windows, and each case's
  // accepted and rejected counts add up to that.
  return testing::run_kernel(c, image, image.width() - c.width, image.height() - c.height);
}

std::vector<std::int32_t> cells(const Drawing& d) { return {d.values().begin(), d.values().end()}; }

// Drawing of 6 × 6 with `value` in the cells listed as {row, column}.
std::vector<std::int32_t> expected(std::vector<std::pair<int, int>> at, std::int32_t value) {
  std::vector<std::int32_t> v(36, 0);
  for (auto [y, x] : at) v[y * 6 + x] += value;
  return v;
}

std::vector<std::pair<int, int>> block(int rows, int cols) {
  std::vector<std::pair<int, int>> v;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) v.push_back({y, x});
  return v;
}

TEST(ScanWindowTest, PaintingAndEvaluation) {
  // Fields are x, y, width, height and weight. The weight scales both the pixel sum compared with
  // the threshold and the amount painted.
  const HaarClassifierFeatureRect unit{0, 0, 1, 1, 1};
  const HaarClassifierFeatureRect unit_neg{0, 0, 1, 1, -1};
  const struct {
    const char* name;
    HaarClassifier c;
    std::vector<std::int32_t> drawing;
    std::int32_t accepted, rejected;
  } cases[] = {
      // The sum of the rectangle at (0, 0) covers pixel (1, 1); the painted cell is (0, 0).
      {"summed area one pixel below and right of the painted one",
       cascade(2, 2, {stage({stump({unit}, 50)}, 0.5)}), expected({{0, 0}}, 1), 1, 15},
      {"a value equal to its threshold paints", cascade(2, 2, {stage({stump({unit}, 100)}, 0.5)}),
       expected({{0, 0}}, 1), 1, 15},
      {"a value just below does not", cascade(2, 2, {stage({stump({unit}, 100.5)}, 0.5)}),
       expected({}, 0), 0, 16},
      {"weight -1 lowers every cell it covers, at every position",
       cascade(2, 2, {stage({stump({unit_neg}, -1000)}, 0.5)}), expected(block(4, 4), -1), 16, 0},
      {"a 2 x 2 rectangle painted at all 16 positions",
       cascade(2, 2, {stage({stump({{0, 0, 2, 2, 3}}, -1)}, 0.5)}),
       [] {
         std::vector<std::int32_t> v(36, 0);
         // Sixteen windows overlap, each adding 3 to four cells: the corner cell (0, 0) gets 3
         // from one window, while (1, 1) lies under four and gets 12.
         for (int y = 0; y < 4; ++y)
           for (int x = 0; x < 4; ++x)
             for (int dy = 0; dy < 2; ++dy)
               for (int dx = 0; dx < 2; ++dx) v[(y + dy) * 6 + x + dx] += 3;
         return v;
       }(),
       16, 0},
      {"a later stage's rejection keeps the earlier marks; no stage after it runs",
       cascade(2, 2,
               {stage({stump({unit}, -1000)}, 0.5), stage({stump({unit}, 1e300, {-1, 1})}, 0),
                stage({stump({{0, 0, 1, 1, 100}}, -1000)}, 0)}),
       expected(block(4, 4), 1), 0, 16},
      {"a NaN threshold paints", cascade(2, 2, {stage({stump({unit}, kNaN)}, 0.5)}),
       expected(block(4, 4), 1), 16, 0},
      {"a NaN stage sum does not reject",
       cascade(2, 2, {stage({stump({unit}, 1e300, {kNaN, 0})}, 0.5)}), expected({}, 0), 16, 0},
      {"a stage without weak classifiers sums to 0", cascade(2, 2, {stage({}, 0.0)}),
       expected({}, 0), 16, 0},
      {"which rejects against a positive threshold", cascade(2, 2, {stage({}, 0.1)}),
       expected({}, 0), 0, 16},
      {"no stages: every window accepted", cascade(2, 2, {}), expected({}, 0), 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KernelRun r = run_windows(c.c, one_bright_pixel());
    EXPECT_EQ(cells(r.drawing), c.drawing);
    EXPECT_EQ(r.counts.accepted, c.accepted);
    EXPECT_EQ(r.counts.rejected, c.rejected);
  }
}

// Malformed cascades are expected to throw rather than read outside an array. The {1, 1, 2, 2}
// rectangle reaches column 3 + 1 + 2 = 6 at the last position, in a frame whose last column is 5.
TEST(ScanWindowTest, StopsCleanly) {
  const struct {
    const char* name;
    HaarClassifier c;
    const char* message;
  } cases[] = {
      {"no leaf values, value below the threshold",
       cascade(2, 2, {stage({stump({{0, 0, 1, 1, 1}}, 1e9, {})}, 0)}), "needs entry 0"},
      {"one leaf value, value at the threshold",
       cascade(2, 2, {stage({stump({{0, 0, 1, 1, 1}}, -1e9, {1})}, 0)}), "needs entry 1"},
      {"a rectangle reaching past the window",
       cascade(2, 2, {stage({stump({{1, 1, 2, 2, 1}}, -1e9)}, 0)}), "outside an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run_windows(c.c, one_bright_pixel());
      // Reached only if the run threw nothing; an exception of another type escapes the catch and
      // fails the test through GoogleTest.
      ADD_FAILURE() << "no error";
    } catch (const common::InternalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The next size is 1.2 times the current one with the fraction dropped: 24 gives 28.8, so 28, then
// 33.6, so 33. From 5 upward each step still grows, but 4 would give 4.8 and stay at 4 for good.
TEST(WindowSizeTest, Growth) {
  const struct {
    std::uint64_t from;
    std::vector<std::uint64_t> then;
  } cases[] = {
      {24, {28, 33, 39, 46, 55, 66, 79, 94, 112, 134, 160, 192}},
      {5, {6, 7, 8, 9, 10, 12}},
  };
  for (const auto& c : cases) {
    std::uint64_t s = c.from;
    for (const auto want : c.then) {
      s = next_window_size(s);
      EXPECT_EQ(s, want) << "after " << c.from;
    }
  }
  // The product is formed in 32-bit floats: 16777217 is not a float and rounds to 16777216.
  EXPECT_EQ(next_window_size(16777217), static_cast<std::uint64_t>(16777216.0f * 1.2f));
}

TEST(WindowSizeTest, Geometry) {
  const HaarClassifier c = cascade(24, 24, {});
  const WindowGeometry g = window_geometry(c, 120, 640, 480);
  // The scale is one less than the window size, over the cascade width. 640 / 4.958 is 129.08 and
  // 480 / 4.958 is 96.8, giving 130 × 97 pixels.
  EXPECT_EQ(g.scale, 119.0 / 24.0);
  EXPECT_EQ(format_scale(g.scale), "4.958333333333333");
  EXPECT_EQ(g.new_width, 130u);
  EXPECT_EQ(g.new_height, 97u);
  // Positions are the resized size less the 24-pixel window: 130 - 24 = 106 across and 97 - 24 =
  // 73 down.
  EXPECT_EQ(std::uint64_t{g.x_range} * g.y_range, 106u * 73u);
  const WindowGeometry g2 = window_geometry(c, 240, 640, 480);
  EXPECT_EQ(format_scale(g2.scale), "9.958333333333334");
  EXPECT_EQ(g2.new_height, 49u);
  EXPECT_EQ(g2.new_width, 65u);
  // A cascade taller than its width: the resized frame can be lower than the window.
  const WindowGeometry tall = window_geometry(cascade(14, 28, {}), 470, 640, 480);
  // The scale comes from the width, 469 / 14 = 33.5, so 480 rows shrink to about 15, fewer than
  // the 28 needed. The range must then be 0, as an unsigned difference would wrap to a huge number
  // of rows.
  EXPECT_LT(tall.new_height, 28u);
  EXPECT_EQ(tall.y_range, 0u);
}

// The text is the shortest decimal that reads back as the same double, with .0 kept on whole
// numbers and no exponent even at 1e21.
TEST(WindowSizeTest, ScaleText) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {0.5, "0.5"}, {23.0, "23.0"}, {0.1, "0.1"},
               {1e21, "1000000000000000000000.0"}, {1.0 / 3.0, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(format_scale(c.v), c.text);
}

// All window sizes of a scan, read back from the progress lines.
std::vector<std::string> window_lines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  // With position 0, rfind can match only at the start, so this is a prefix test.
  for (const auto& m : messages)
    if (m.rfind("Window size: ", 0) == 0) out.push_back(m);
  return out;
}

TEST(ScanImageTest, WindowSizesAndProgressLines) {
  const HaarClassifier c = cascade(24, 24, {});  // no stages: every window accepted
  const struct {
    std::uint32_t factor;
    // Prefixes of the expected lines. The first is spelled out in full, with the resized frame as
    // height, then width.
    std::vector<std::string> windows;
  } cases[] = {
      {4,
       {"Window size: 120 4.958333333333333 (97, 130)", "Window size: 144 ", "Window size: 172 ",
        "Window size: 206 ", "Window size: 247 ", "Window size: 296 ", "Window size: 355 ",
        "Window size: 426 "}},
      {2,
       {"Window size: 240 9.958333333333334 (49, 65)", "Window size: 288 ", "Window size: 345 ",
        "Window size: 414 "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.factor);
    LogCapture log;
    const Outcome out = c.scan_image(common::RgbImage(640, 480), nullptr, tc.factor);
    const auto messages = log.messages();
    const auto windows = window_lines(messages);
    ASSERT_EQ(windows.size(), tc.windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i)
      EXPECT_EQ(windows[i].rfind(tc.windows[i], 0), 0u) << windows[i];

    // Every record has the scan's target; the lines come in this order, word for word.
    for (const auto& r : log.records()) EXPECT_EQ(r.target, "quorvane_lib::tindrel");
    // With no stages each position is accepted, so the accepted count is the sum of x_range ×
    // y_range over the sizes; size 120 alone gives 106 × 73 = 7738.
    std::uint64_t positions = 0;
    for (std::uint64_t s = tc.factor == 4 ? 120 : 240; s < 480; s = next_window_size(s)) {
      const auto g = window_geometry(c, s, 640, 480);
      positions += std::uint64_t{g.x_range} * g.y_range;
    }
    std::vector<std::string> patterns = {"preprocessing: \\d+ms"};
    for (std::size_t i = 0; i < windows.size(); ++i) {
      patterns.push_back("Window size: \\d+ \\d+\\.\\d+ \\(\\d+, \\d+\\)");
      patterns.push_back("\ttook: \\d+ms");
    }
    // The whole line has to match its pattern, so the lack of "ms" here is part of the expected
    // text.
    patterns.push_back("Looping took: \\d+");
    patterns.push_back("Maximum pixel value in drawing: 0 / min: 0");
    patterns.push_back("Count accepted/rejected windows: " + std::to_string(positions) + "/0");
    patterns.push_back("postprocessing: \\d+ms");
    // One line before the levels, two per level and four after: 21 lines for factor 4 and 13 for
    // factor 2. The counts must agree before messages is indexed.
    ASSERT_EQ(messages.size(), patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i)
      EXPECT_TRUE(std::regex_match(messages[i], std::regex(patterns[i]))) << messages[i];
    const auto& g = std::get<common::GreyImage>(out.dynamic_img);
    EXPECT_EQ(g.width(), 640u);
    EXPECT_EQ(g.height(), 480u);
  }
}

TEST(ScanImageTest, NothingScannedWhenTheFirstWindowIsTooLarge) {
  LogCapture log;
  // This stump fires on any frame, since no sum of pixels is below -1, so a window scanned by
  // mistake would paint.
  const HaarClassifier c = cascade(24, 24, {stage({stump({{0, 0, 1, 1, 1}}, -1)}, 0)});
  // Factor 1 makes the first window 30, equal to the shorter side, and a size is scanned only
  // while it is smaller.
  const Outcome out = c.scan_image(common::RgbImage(40, 30), nullptr, 1);
  const auto m = log.messages();
  EXPECT_TRUE(window_lines(m).empty());
  EXPECT_NE(std::find(m.begin(), m.end(), "Looping took: 0"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Count accepted/rejected windows: 0/0"), m.end());
  for (const auto v : std::get<common::GreyImage>(out.dynamic_img).samples()) ASSERT_EQ(v, 0);
}

// Factor 12 gives a first window of 48 / 12 = 4, one short of the smallest allowed. A zero side
// also gives a first window of 0, yet the message expected there is the one about drawing values.
TEST(ScanImageTest, RefusesWhatCannotBeScanned) {
  const HaarClassifier c = cascade(24, 24, {});
  const struct {
    const char* name;
    std::uint32_t w, h, factor;
    const char* message;
  } cases[] = {
      {"factor 0", 64, 48, 0, "division by zero"},
      {"first window below 5", 64, 48, 12, "is below 5"},
      {"zero width", 0, 48, 4, "no drawing values"},
      {"zero height", 64, 0, 4, "no drawing values"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    try {
      (void)c.scan_image(common::RgbImage(tc.w, tc.h), nullptr, tc.factor);
      ADD_FAILURE() << "no error";
    } catch (const common::InternalError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message), std::string::npos) << e.what();
    }
  }
}

TEST(ScanImageTest, RefusesFramesEnlargedBeyondTheLimit) {
  // A 255-pixel-wide cascade with a first window of 5 would enlarge 640 × 480 to 40801 × 30601.
  const HaarClassifier c = cascade(255, 24, {});
  LogCapture log;
  try {
    (void)c.scan_image(common::RgbImage(640, 480), nullptr, 96);
    ADD_FAILURE() << "no error";
  } catch (const common::InternalError& e) {
    // 40801 × 30601 is about 1.25 billion pixels, against a limit of 268435456.
    EXPECT_NE(std::string(e.what()).find("40801 x 30601 pixels, more than the 2^28"),
              std::string::npos)
        << e.what();
  }
}

TEST(ScanImageTest, TallCascadesPaintNothingWhereTheyDoNotFit) {
  // 14 wide, 28 high: at the largest window sizes the resized frame is lower than the window.
  const HaarClassifier c = cascade(14, 28, {stage({stump({{0, 0, 14, 28, 1}}, -1)}, 0)});
  LogCapture log;
  // The first size is 48 / 8 = 6. Up to 22 the resized frame is taller than 28 rows; at 26 the
  // scale is 25 / 14 and 48 rows become 27, so no position fits from there on. The test asks only
  // that the scan finishes and keeps the frame's width.
  const Outcome out = c.scan_image(common::RgbImage(64, 48), nullptr, 8);
  EXPECT_EQ(std::get<common::GreyImage>(out.dynamic_img).width(), 64u);
}

}  // namespace
}  // namespace quorvane::tindrel
