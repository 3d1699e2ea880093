// The Catmull-Rom resize on hand-worked cases, at the same size, and where it overshoots.
#include "common/resize.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quorvane::common {
namespace {

GreyImage image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> samples) {
  return GreyImage::from_samples(w, h, std::move(samples));
}

std::vector<std::uint8_t> samples_of(const GreyImage& g) {
  return {g.samples().begin(), g.samples().end()};
}

// Weights worked out by hand: for an enlargement by 2 the taps sit at |t| = 0.25, 0.75 and
// 1.25, giving 111/128, 29/128 and −9/128; a reduction by 2 spreads the same weights over four
// taps. All of them are exact in 32-bit floats, so the results below are exact.
TEST(ResizeTest, HandWorkedCases) {
  const struct {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::uint8_t> in;
    std::uint32_t nw, nh;
    std::vector<std::uint8_t> want;
  } cases[] = {
      // (111·100)/(111−9) = 108.8; (111·100)/(111+29) = 79.3; (29·100)/140 = 20.7; −9·100 < 0.
      {"row enlarged 2 to 4", 2, 1, {100, 0}, 4, 1, {108, 79, 20, 0}},
      {"column enlarged 2 to 4", 1, 2, {100, 0}, 1, 4, {108, 79, 20, 0}},
      {"single sample enlarged", 1, 1, {77}, 2, 3, {77, 77, 77, 77, 77, 77}},
      // Mean of two equal weights, truncated.
      {"row halved", 2, 1, {10, 21}, 1, 1, {15}},
      // (111·10 + 111·21 + 29·30 − 9·41)/(111+111+29−9) = 16.3 and the mirror image 34.7.
      {"row of four halved", 4, 1, {10, 21, 30, 41}, 2, 1, {16, 34}},
      {"column of four halved", 1, 4, {10, 21, 30, 41}, 1, 2, {16, 34}},
      // Vertical first, to an 8-bit intermediate: columns [100,0] and [0,100] become
      // [108,79,20,0] and [0,20,79,108]; each row of two is then kept as it is.
      {"2x2 to 2x4", 2, 2, {100, 0, 0, 100}, 2, 4, {108, 0, 79, 20, 20, 79, 0, 108}},
      {"to nothing", 3, 3, std::vector<std::uint8_t>(9, 5), 0, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GreyImage out = resize_catmull_rom(image(c.w, c.h, c.in), c.nw, c.nh);
    EXPECT_EQ(out.width(), c.nw);
    EXPECT_EQ(out.height(), c.nh);
    EXPECT_EQ(samples_of(out), c.want);
  }
}

TEST(ResizeTest, SameSizeIsTheIdentity) {
  // At ratio 1 the only tap with a nonzero weight is the sample itself (K(0) = 1, K(±1) = 0).
  std::mt19937 rng(7);
  std::vector<std::uint8_t> s(13 * 7);
  for (auto& v : s) v = static_cast<std::uint8_t>(rng());
  const GreyImage out = resize_catmull_rom(image(13, 7, s), 13, 7);
  EXPECT_EQ(samples_of(out), s);
}

TEST(ResizeTest, OvershootIsHeldWithinTheSampleRange) {
  const GreyImage out = resize_catmull_rom(image(4, 1, {0, 0, 255, 255}), 8, 1);
  const auto v = samples_of(out);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 255);
}

}  // namespace
}  // namespace quorvane::common
