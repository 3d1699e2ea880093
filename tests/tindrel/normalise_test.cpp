// The drawing turned into the grey result: shift, divisor and hold at 255, the colouring step,
// and an empty drawing refused.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/check.h"
#include "heatmap/heatmap.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

Drawing one_row(const std::vector<std::int32_t>& values) {
  Drawing d(1, static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t i = 0; i < values.size(); ++i) d.at(0, i) = values[i];
  return d;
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
    const common::GreyImage g = normalise_drawing(one_row(c.drawing));
    EXPECT_EQ(std::vector<std::uint8_t>(g.samples().begin(), g.samples().end()), c.grey);
  }
}

TEST(NormaliseTest, KeepsTheShapeAndColoursWhenAskedTo) {
  Drawing d(2, 3);
  d.at(1, 2) = 9;
  const WindowCounts counts{};
  const Outcome grey = finish_scan(d, counts, nullptr);
  ASSERT_TRUE(std::holds_alternative<common::GreyImage>(grey.dynamic_img));
  const auto& g = std::get<common::GreyImage>(grey.dynamic_img);
  EXPECT_EQ(g.width(), 3u);
  EXPECT_EQ(g.height(), 2u);
  EXPECT_EQ(g.get(2, 1), 9);

  const heatmap::Heatmap plasma(heatmap::ColorMaps::Plasma);
  const Outcome rgb = finish_scan(d, counts, &plasma);
  ASSERT_TRUE(std::holds_alternative<common::RgbImage>(rgb.dynamic_img));
  const auto& c = std::get<common::RgbImage>(rgb.dynamic_img);
  EXPECT_EQ(c.width(), 3u);
  EXPECT_EQ(c.height(), 2u);
  EXPECT_EQ(c.get(0, 0), (std::array<std::uint8_t, 3>{12, 7, 135}));
}

TEST(NormaliseTest, AnEmptyDrawingHasNoMaximum) {
  EXPECT_THROW(finish_scan(Drawing(0, 5), {}, nullptr), common::InternalError);
  EXPECT_THROW(finish_scan(Drawing(5, 0), {}, nullptr), common::InternalError);
}

}  // namespace
}  // namespace quorvane::tindrel
