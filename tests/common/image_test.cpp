// The rasters: layout, bounds, storage taken over without a copy, refused sizes, the Rec. 709
// grey conversion, and the 2-D array.
#include "common/image.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/array2d.h"

namespace quorvane::common {
namespace {

TEST(ImageTest, RgbLayoutAndBounds) {
  RgbImage img(3, 2);
  EXPECT_EQ(img.sample_count(), 18u);
  img.set(2, 1, {7, 8, 9});
  // Samples are interleaved row by row, so pixel (2, 1) starts at 3 · (1 · 3 + 2) = 15 and fills
  // the last three of the 18 samples.
  EXPECT_EQ(img.samples()[3 * (1 * 3 + 2)], 7);
  EXPECT_EQ(img.samples()[3 * (1 * 3 + 2) + 2], 9);
  EXPECT_EQ(img.get(2, 1), (std::array<std::uint8_t, 3>{7, 8, 9}));
  // Each axis needs its own bound: x = 3 in row 0 would otherwise give offset 9, a valid sample
  // belonging to pixel (0, 1).
  EXPECT_THROW(img.get(3, 0), InternalError);
  EXPECT_THROW(img.set(0, 2, {}), InternalError);
  GreyImage g(2, 2);
  EXPECT_THROW(g.get(2, 0), InternalError);
  EXPECT_THROW(g.set(0, 2, 1), InternalError);
}

TEST(ImageTest, FromSamplesTakesOverWithoutCopying) {
  // A 4 by 2 image needs 24 bytes; the 5 spare ones stay in storage() but are not counted as
  // samples.
  std::vector<std::uint8_t> bytes(3 * 4 * 2 + 5, 1);
  const auto* address = bytes.data();
  RgbImage img = RgbImage::from_samples(4, 2, std::move(bytes));
  EXPECT_EQ(img.samples().data(), address);
  EXPECT_EQ(img.sample_count(), 24u);
  EXPECT_EQ(img.storage().size(), 29u);
  EXPECT_THROW(RgbImage::from_samples(4, 2, std::vector<std::uint8_t>(23)), InternalError);
  std::vector<std::uint8_t> grey(6);
  const auto* g_address = grey.data();
  GreyImage g = GreyImage::from_samples(3, 2, std::move(grey));
  EXPECT_EQ(g.samples().data(), g_address);
  EXPECT_EQ(std::move(g).release().data(), g_address);
}

TEST(ImageTest, RefusesByteCountsBeyondTheAddressWidth) {
  // The square of 2^32 − 1 still fits 64 bits; only the factor of three channels overflows.
  if constexpr (sizeof(std::size_t) == 8) {
    // 3 · (2^32 − 1)^2 does not fit 64 bits.
    const auto m = std::numeric_limits<std::uint32_t>::max();
    EXPECT_THROW(RgbImage(m, m), InternalError);
  }
}

TEST(ImageTest, Rec709Grey) {
  const struct {
    // The expected y is truncated, not rounded: {100, 150, 200} sums to about 142.98 and gives
    // 142.
    std::uint8_t r, g, b, y;
  } cases[] = {{0, 0, 0, 0},       {255, 255, 255, 255}, {255, 0, 0, 54},  {0, 255, 0, 182},
               {0, 0, 255, 18},    {10, 20, 30, 18},     {100, 150, 200, 142}};
  RgbImage img(static_cast<std::uint32_t>(std::size(cases)), 1);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The grouping matters because float addition is not associative, and a white sum just under
    // 255 would truncate to 254.
    const float exact = (0.2126f * c.r + 0.7152f * c.g) + 0.0722f * c.b;
    EXPECT_EQ(rec709_luma(c.r, c.g, c.b), static_cast<std::uint8_t>(exact));
    EXPECT_EQ(rec709_luma(c.r, c.g, c.b), c.y);
    img.set(i, 0, {c.r, c.g, c.b});
  }
  const GreyImage g = to_grey(img);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(g.get(i, 0), cases[i].y);
}

TEST(Array2DTest, ZeroFilledAndBoundsTested) {
  Array2D<std::int32_t> a(2, 3);
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a.cols(), 3u);
  EXPECT_EQ(a.max(), 0);
  a.at(1, 2) = 5;
  a.at(0, 0) = -4;
  // Row-major order puts (1, 2) at 1 · 3 + 2 = 5.
  EXPECT_EQ(a.data()[5], 5);
  EXPECT_EQ(a.max(), 5);
  EXPECT_EQ(a.min(), -4);
  EXPECT_THROW(a.at(2, 0), InternalError);
  EXPECT_THROW(a.at(0, 3), InternalError);
  // With no elements there is no maximum to return, so max() throws.
  EXPECT_THROW(Array2D<int>(0, 4).max(), InternalError);
}

}  // namespace
}  // namespace quorvane::common
