// The integral image: small cases, an all-white frame, and sums that wrap yet give exact
// rectangle sums.
#include <gtest/gtest.h>

#include <vector>

#include "tindrel/cascade.h"

namespace quorvane::tindrel {
namespace {

// Flattens the integral image row by row so that cases can be written as plain lists. The size
// checks are EXPECT, since gtest's ASSERT cannot be used in a function that returns a value.
std::vector<std::uint32_t> table(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> s) {
  const auto ii =
      HaarClassifier::integral_image(common::GreyImage::from_samples(w, h, std::move(s)));
  EXPECT_EQ(ii.rows(), h);
  EXPECT_EQ(ii.cols(), w);
  return {ii.values().begin(), ii.values().end()};
}

// Each entry includes its own sample and there is no border of zeros: for 2x2 the last entry is 1
// + 2 + 3 + 4 = 10.
TEST(IntegralImageTest, Cases) {
  const struct {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::uint8_t> in;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"2x2", 2, 2, {1, 2, 3, 4}, {1, 3, 4, 10}},
      {"1x1", 1, 1, {255}, {255}},
      {"one row", 4, 1, {1, 2, 3, 4}, {1, 3, 6, 10}},
      {"one column", 1, 4, {1, 2, 3, 4}, {1, 3, 6, 10}},
      {"no columns", 0, 3, {}, {}},
      {"no rows", 3, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table(c.w, c.h, c.in), c.want);
  }
}

// With equal samples each entry is 255 times the area up to it; the last is 255 * 17 * 9 = 39015.
TEST(IntegralImageTest, AllWhite) {
  const std::uint32_t w = 17, h = 9;
  const auto t = table(w, h, std::vector<std::uint8_t>(w * h, 255));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) ASSERT_EQ(t[y * w + x], 255u * (x + 1) * (y + 1));
}

TEST(IntegralImageTest, WrapsAndRectangleSumsStayExact) {
  // 2^32 / 255 samples reach the wrap; the difference of four corners is still exact.
  const std::uint32_t w = 5000, h = 3400;
  // The total is 4335000000, which wraps to 40032704.
  const auto ii = HaarClassifier::integral_image(
      common::GreyImage::from_samples(w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 255)));
  EXPECT_EQ(ii.at(h - 1, w - 1), static_cast<std::uint32_t>(255ull * w * h));
  // Corners are inclusive, so the difference covers columns 4001 to 4010 and rows 3001 to 3020,
  // 200 samples. The first addition, 3061785255 + 3089893905, already passes 2^32.
  const std::uint32_t x1 = 4000, y1 = 3000, x2 = 4010, y2 = 3020;
  EXPECT_EQ(ii.at(y1, x1) + ii.at(y2, x2) - ii.at(y1, x2) - ii.at(y2, x1), 255u * 10 * 20);
}

}  // namespace
}  // namespace quorvane::tindrel
