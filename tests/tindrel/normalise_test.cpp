// The drawing turned into the grey result: shift, divisor and hold at 255, the colouring step,
// and a frame without pixels refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/check.h"
#include "heatmap/heatmap.h"
#include "tindrel/scan.h"
#include "tindrel/normalise.h"
#include "tindrel/scan_engine.h"

namespace quorvane::tindrel {
namespace {

// The frame scale's indices of `values`, shifted by their own minimum.
std::vector<std::uint8_t> normalised(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> out(values.size());
  frame_indices(values.data(), out.data(), values.size(),
                *std::max_element(values.begin(), values.end()),
                *std::min_element(values.begin(), values.end()));
  return out;
}

TEST(NormaliseTest, Values) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    const char* name;
    std::vector<std::int32_t> drawing;
    std::vector<std::uint8_t> grey;
  } cases[] = {
      {"all zero", {0, 0, 0}, {0, 0, 0}},
      {"range 255, nothing divided", {255, 0}, {255, 0}},
      {"range 256, strongest point held at 255", {256, 0, 128}, {255, 0, 128}},
      {"step just above 1, divisor 2", {257, 0, 1}, {128, 0, 0}},
      {"divisor 2", {300, 0, 150, 299}, {150, 0, 75, 149}},
      {"negative minimum", {500, -12, 0, 244}, {255, 0, 6, 128}},
      {"range beyond 16 bits does not wrap", {20000, -20000, 0}, {254, 0, 127}},
      {"range 40000 from zero", {40000, 0}, {254, 0}},
      {"whole 32-bit range", {kMax, kMin, 0}, {255, 0, 128}},
      {"constant nonzero", {7, 7}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalised(c.drawing), c.grey);
  }
}

// A cascade whose one weak classifier fires everywhere and paints the window's top left
// pixel: every scanned window adds 1 there.
HaarClassifier top_left_painter() {
  HaarClassifierStageClassifier w;
  w.feature.rects = {{0, 0, 1, 1, 1}};
  w.threshold = -1.0;
  w.leaf_values = {0.0, 1.0};
  HaarClassifier c;
  c.width = c.height = 2;
  c.stages = {{1, 0.5, {w}}};
  return c;
}

TEST(NormaliseTest, KeepsTheShapeAndColoursWhenAskedTo) {
  const HaarClassifier c = top_left_painter();
  const Outcome grey = c.scan_image(common::RgbImage(24, 18), nullptr, 3);
  ASSERT_TRUE(std::holds_alternative<common::GreyImage>(grey.dynamic_img));
  const auto& g = std::get<common::GreyImage>(grey.dynamic_img);
  EXPECT_EQ(g.width(), 24u);
  EXPECT_EQ(g.height(), 18u);

  const heatmap::Heatmap plasma(heatmap::ColorMaps::Plasma);
  const Outcome rgb = c.scan_image(common::RgbImage(24, 18), &plasma, 3);
  ASSERT_TRUE(std::holds_alternative<common::RgbImage>(rgb.dynamic_img));
  const auto& p = std::get<common::RgbImage>(rgb.dynamic_img);
  ASSERT_EQ(p.width(), 24u);
  ASSERT_EQ(p.height(), 18u);
  for (std::uint32_t y = 0; y < 18; ++y)
    for (std::uint32_t x = 0; x < 24; ++x) {
      const heatmap::RgbColor e = plasma.lut()[g.get(x, y)];
      ASSERT_EQ(p.get(x, y), (std::array<std::uint8_t, 3>{e.r, e.g, e.b})) << x << ", " << y;
    }
  // The minimum, at the bottom right that no window paints, takes the palette's first entry.
  EXPECT_EQ(g.get(23, 17), 0);
  EXPECT_GT(g.get(0, 0), 0);
  EXPECT_EQ(p.get(23, 17), (std::array<std::uint8_t, 3>{12, 7, 135}));
}

TEST(NormaliseTest, AFrameWithoutPixelsHasNoMaximum) {
  const HaarClassifier c = top_left_painter();
  ScanEngine engine(c);
  common::SerialRunner serial;
  const std::uint8_t none = 0;
  for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
    const common::FrameView frame{&none, 3, w, h, common::PixelFormat::Rgb};
    EXPECT_THROW(engine.scan(frame, {}, serial), common::InternalError) << w << " x " << h;
  }
}

}  // namespace
}  // namespace quorvane::tindrel
