// The fast scan against the reference scan kept in tests/support: same drawings, same counts,
// same failures, bit for bit, with the best kernel, the portable one and the one-lane portable.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/check.h"
#include "common/resize.h"
#include "png_read.h"
#include "support/random_scan_input.h"
#include "support/reference_scan.h"
#include "tindrel/scan.h"
#include "support/peers.h"

namespace quorvane::tindrel {
namespace {

using testing::random_cascade;
using testing::random_grey;
using testing::R;

struct Result {
  std::optional<ScanDrawing> drawing;  // nullopt: the scan stopped with an internal error
};

Result fast(const HaarClassifier& c, const common::GreyImage& g, std::uint32_t factor,
            Kernel kernel) {
  try {
    return {scan_drawing(c, g, factor, common::Stopwatch(), kernel)};
  } catch (const common::InternalError&) {
    return {};
  }
}

Result reference_of(const HaarClassifier& c, const common::GreyImage& g, std::uint32_t factor) {
  try {
    return {reference::scan_drawing(c, g, factor)};
  } catch (const common::InternalError&) {
    return {};
  }
}

void expect_same(const Result& want, const Result& got, const std::string& what) {
  ASSERT_EQ(want.drawing.has_value(), got.drawing.has_value()) << what;
  if (!want.drawing) return;
  const auto& a = want.drawing->full.values();
  const auto& b = got.drawing->full.values();
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << what << ", cell " << i;
  EXPECT_EQ(want.drawing->counts.accepted, got.drawing->counts.accepted) << what;
  EXPECT_EQ(want.drawing->counts.rejected, got.drawing->counts.rejected) << what;
}

TEST(FastScanTest, MatchesTheReferenceOnRandomCascadesAndFrames) {
  std::mt19937 rng(20261220);
  int scanned = 0, failed = 0;
  for (int round = 0; round < 60; ++round) {
    const HaarClassifier c = random_cascade(rng, round % 3 == 2);
    const std::uint32_t w = 8 + R(rng) % 53, h = 8 + R(rng) % 45;
    const common::GreyImage g = random_grey(rng, w, h);
    for (std::uint32_t factor = 1; factor <= 12; ++factor) {
      const std::string what = "round " + std::to_string(round) + ", " + std::to_string(w) + "x" +
                               std::to_string(h) + ", factor " + std::to_string(factor);
      const Result want = reference_of(c, g, factor);
      (want.drawing ? scanned : failed)++;
      expect_same(want, fast(c, g, factor, Kernel::Portable), what + ", portable");
      expect_same(want, fast(c, g, factor, Kernel::Best), what + ", best");
      expect_same(want, fast(c, g, factor, Kernel::PortableOneLane), what + ", one lane");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes must have been exercised for the comparison to mean something.
  EXPECT_GT(scanned, 100);
  EXPECT_GT(failed, 10);
}

TEST(FastScanTest, ResizeMatchesTheReference) {
  std::mt19937 rng(5);
  const struct {
    std::uint32_t w, h, nw, nh;
  } sizes[] = {{1, 1, 7, 5},   {1, 9, 1, 4},     {9, 1, 4, 1},    {17, 13, 5, 3},
               {17, 13, 40, 29}, {64, 48, 13, 10}, {64, 48, 131, 105}, {30, 20, 30, 20},
               {101, 3, 7, 2},  {3, 101, 2, 7}};
  for (const auto& s : sizes) {
    const common::GreyImage g = random_grey(rng, s.w, s.h);
    const auto a = reference::resize_catmull_rom(g, s.nw, s.nh);
    const auto b = common::resize_catmull_rom(g, s.nw, s.nh);
    ASSERT_EQ(b.width(), s.nw);
    ASSERT_EQ(b.height(), s.nh);
    EXPECT_TRUE(std::equal(a.samples().begin(), a.samples().end(), b.samples().begin()))
        << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
  }
}

TEST(FastScanTest, IntegralImageMatchesTheReference) {
  std::mt19937 rng(9);
  const common::GreyImage g = random_grey(rng, 37, 23);
  const auto a = reference::integral_image(g);
  const auto b = HaarClassifier::integral_image(g);
  EXPECT_TRUE(std::equal(a.values().begin(), a.values().end(), b.values().begin()));
}

// OpenCV's cascades on the committed portrait.
TEST(FastScanTest, MatchesTheReferenceOnRealCascades) {
  namespace fs = std::filesystem;
  const fs::path dir = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades";
  if (!fs::exists(dir)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  std::uint32_t w = 0, h = 0;
  const std::string photo = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
  std::uint8_t* rgb = read_png_rgb(photo.c_str(), &w, &h);
  ASSERT_NE(rgb, nullptr);
  const auto frame = common::RgbImage::from_samples(w, h, std::vector(rgb, rgb + 3ull * w * h));
  std::free(rgb);
  const common::GreyImage full = common::to_grey(frame);
  const common::GreyImage small = common::resize_catmull_rom(full, w / 2, h / 2);

  for (const auto& entry : fs::directory_iterator(dir)) {
    ::testing::internal::CaptureStdout();
    std::optional<HaarClassifier> c;
    try {
      auto loaded = HaarClassifier::from_xml(entry.path().string());
      if (loaded) c = std::move(*loaded);
    } catch (const common::InternalError&) {
    }
    ::testing::internal::GetCapturedStdout();
    if (!c) continue;  // the old-layout cascades
    const bool main_one = entry.path().filename() == "haarcascade_frontalface_default.xml";
    const common::GreyImage& g = main_one ? full : small;
    for (const std::uint32_t factor : {main_one ? 4u : 3u}) {
      const std::string what = entry.path().filename().string() + ", factor " + std::to_string(factor);
      const Result want = reference_of(*c, g, factor);
      ASSERT_TRUE(want.drawing.has_value()) << what;
      expect_same(want, fast(*c, g, factor, Kernel::Best), what);
      expect_same(want, fast(*c, g, factor, Kernel::Portable), what + ", portable");
    }
  }
}

}  // namespace
}  // namespace quorvane::tindrel
