// The engine's heatmap scan against the reference scan kept in tests/support: same drawings,
// same counts, same failures, bit for bit, with the best kernel, the portable one and the
// one-lane portable.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/check.h"
#include "common/resize.h"
#include "support/random_scan_input.h"
#include "support/forced_kernel.h"
#include "support/peers.h"
#include "support/reference_scan.h"
#include "support/scan_compare.h"
#include "tindrel/scan.h"
#include "tindrel/scan_engine.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

using testing::random_cascade;
using testing::random_grey;
using testing::R;

using testing::Drawn;
using testing::engine_drawing;
using testing::expect_same_drawing;
using testing::reference_drawing;

// How the engine is made to run: the kernel it picks, the one-window portable kernel forced,
// or a plain difference array (what very large resized frames get) with that kernel.
enum class Path { Best, Portable, OneLane };

// Every path goes through the same engine_drawing call, so the three differ only in the kernel
// forced and in the lane block limit. Best leaves both alone, Portable forces a kernel, and
// OneLane changes the limit without forcing one.
Drawn fast(const HaarClassifier& c, const common::RgbImage& frame, std::uint32_t factor, Path path) {
  auto& kernels = window_kernel_choice();
  // The kernel is looked up by name because its index depends on the list. The search has no end
  // check, so the list must hold an entry called "portable".
  std::size_t portable = 0;
  while (std::string(kernels.name(portable)) != "portable") ++portable;
  // Declared outside the if, so that the forcing object is still alive while engine_drawing runs.
  // It is destroyed on return, before the next call chooses its own path.
  std::optional<testing::ForcedKernel> forced;
  if (path == Path::Portable) forced.emplace(kernels, portable);
  ScanOptions opt;
  if (path == Path::OneLane) opt.max_lane_block_bytes = 0;
  return engine_drawing(c, frame, factor, opt);
}

// Sixty rounds of twelve factors give 720 reference scans, each compared with three engine runs.
// The seed is fixed, so a failing round comes back on the next run as long as the order of the
// random draws is kept.
TEST(FastScanTest, MatchesTheReferenceOnRandomCascadesAndFrames) {
  std::mt19937 rng(20261220);
  int scanned = 0, failed = 0;
  for (int round = 0; round < 60; ++round) {
    // Rounds 2, 5, 8 and so on, twenty of the sixty, pass true here; the others pass false.
    const HaarClassifier c = random_cascade(rng, round % 3 == 2);
    // Widths run from 8 to 60 and heights from 8 to 52.
    const std::uint32_t w = 8 + R(rng) % 53, h = 8 + R(rng) % 45;
    const common::RgbImage frame = testing::random_rgb(rng, w, h);
    const common::GreyImage g = common::to_grey(frame);
    for (std::uint32_t factor = 1; factor <= 12; ++factor) {
      const std::string what = "round " + std::to_string(round) + ", " + std::to_string(w) + "x" +
                               std::to_string(h) + ", factor " + std::to_string(factor);
      // A scan that fails gives an empty result, which is also a valid expectation: it is counted
      // as failed, and the engine must then fail too.
      const Drawn want = reference_drawing(c, g, factor);
      (want ? scanned : failed)++;
      expect_same_drawing(want, fast(c, frame, factor, Path::Portable), what + ", portable");
      expect_same_drawing(want, fast(c, frame, factor, Path::Best), what + ", best");
      expect_same_drawing(want, fast(c, frame, factor, Path::OneLane), what + ", one lane");
      // A fatal assertion inside a helper only leaves that helper, so the test has to look for it
      // here to stop at the first bad case.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes must have been exercised for the comparison to mean something.
  EXPECT_GT(scanned, 100);
  EXPECT_GT(failed, 10);
}

TEST(FastScanTest, ResizeMatchesTheReference) {
  std::mt19937 rng(5);
  // Single samples, single rows and columns, shrinking, enlarging, an unchanged size and thin
  // strips.
  const struct {
    std::uint32_t w, h, nw, nh;
  } sizes[] = {{1, 1, 7, 5},   {1, 9, 1, 4},     {9, 1, 4, 1},    {17, 13, 5, 3},
               {17, 13, 40, 29}, {64, 48, 13, 10}, {64, 48, 131, 105}, {30, 20, 30, 20},
               {101, 3, 7, 2},  {3, 101, 2, 7}};
  for (const auto& s : sizes) {
    const common::GreyImage g = random_grey(rng, s.w, s.h);
    const auto a = reference::resize_catmull_rom(g, s.nw, s.nh);
    const auto b = common::resize_catmull_rom(g, s.nw, s.nh);
    // The sizes are asserted first because std::equal below takes its length from a alone, and
    // would read past the end of a smaller b.
    ASSERT_EQ(b.width(), s.nw);
    ASSERT_EQ(b.height(), s.nh);
    EXPECT_TRUE(std::equal(a.samples().begin(), a.samples().end(), b.samples().begin()))
        << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
  }
}

// The largest possible sum is 37 * 23 * 255 = 217005, so nothing wraps at this size.
TEST(FastScanTest, IntegralImageMatchesTheReference) {
  std::mt19937 rng(9);
  const common::GreyImage g = random_grey(rng, 37, 23);
  const auto a = reference::integral_image(g);
  const auto b = HaarClassifier::integral_image(g);
  EXPECT_TRUE(std::equal(a.values().begin(), a.values().end(), b.values().begin()));
}

// OpenCV's cascades on the committed portrait.
TEST(FastScanTest, MatchesTheReferenceOnRealCascades) {
  const auto& cascades = testing::opencv_cascades();
  if (cascades.empty()) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  const common::RgbImage frame = testing::photo_image(testing::kPortraitFile);
  const std::uint32_t w = frame.width(), h = frame.height();
  const common::GreyImage full = common::to_grey(frame);
  const common::RgbImage small_frame =
      testing::grey_as_rgb(common::resize_catmull_rom(full, w / 2, h / 2));
  // The engine is given RGB and the reference grey, so this grey is made from the halved RGB
  // frame, as the full one is from the portrait, rather than taken from the resized samples.
  const common::GreyImage small = common::to_grey(small_frame);

  for (const auto& [file, c] : cascades) {
    // One cascade runs on the full portrait at factor 4; the others run on the halved one, about a
    // quarter of the pixels, at factor 3.
    const bool main_one = file == "haarcascade_frontalface_default.xml";
    const common::GreyImage& g = main_one ? full : small;
    const common::RgbImage& rgb = main_one ? frame : small_frame;
    const std::uint32_t factor = main_one ? 4u : 3u;
    const std::string what = file + ", factor " + std::to_string(factor);
    const Drawn want = reference_drawing(c, g, factor);
    // Unlike the random test, a failed scan is not accepted here: if both sides failed they would
    // agree and nothing would have been compared.
    ASSERT_TRUE(want.has_value()) << what;
    expect_same_drawing(want, fast(c, rgb, factor, Path::Best), what);
    expect_same_drawing(want, fast(c, rgb, factor, Path::Portable), what + ", portable");
  }
}

}  // namespace
}  // namespace quorvane::tindrel
