// The colormap arithmetic: sample and count conversions, segment interpolation, listed tables
// and the text forms.
#include "heatmap/colormap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/check.h"
#include "support/internal_error.h"

namespace quorvane::heatmap {
namespace {

using quorvane::testing::expect_internal_error;
using Points = std::vector<SegmentPoint>;

// Each point is x, then y0, the value the run arriving there ends on, then y1, the value the next
// run starts from. Both points here have equal y0 and y1, so the channel climbs from 0 to 1
// without a jump.
const Points kRamp = {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};

// trunc(255·k / d) in exact integer arithmetic.
std::uint8_t ratio(std::size_t k, std::size_t d) { return static_cast<std::uint8_t>(255 * k / d); }

// Casting NaN or a double outside the target's range to an integer is undefined in C++, so such
// inputs need their answer before any cast. 254.99 giving 254 rules out rounding, and 256.0 giving
// 255 rules out wrapping to 0.
TEST(ColormapTest, ToSampleTruncatesAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    std::uint8_t want;
  } cases[] = {{nan, 0},     {-inf, 0},    {-1.0, 0},    {-0.0, 0},     {0.0, 0},
               {0.999, 0},   {1.0, 1},     {127.5, 127}, {254.99, 254}, {255.0, 255},
               {255.5, 255}, {256.0, 255}, {1e300, 255}, {inf, 255}};
  for (const auto& c : cases) EXPECT_EQ(to_sample(c.v), c.want) << "v = " << c.v;
}

// 256.0 stays 256 here, where to_sample would give 255. 2^63 catches a conversion that goes
// through a signed type. Doubles just below 2^64 are 2048 apart, so 2^64 − 2048 must come out
// exactly while 2^64 itself is clamped.
TEST(ColormapTest, ToCountTruncatesAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double v;
    std::uint64_t want;
  } cases[] = {{nan, 0},
               {-inf, 0},
               {-3.5, 0},
               {0.9, 0},
               {255.9, 255},
               {256.0, 256},
               {9223372036854775808.0, 9223372036854775808u},    // 2^63, beyond int64
               {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
               {18446744073709551616.0, max},                    // 2^64
               {1e300, max},
               {inf, max}};
  for (const auto& c : cases) EXPECT_EQ(to_count(c.v), c.want) << "v = " << c.v;
}

// Each case is one channel; it is also run through generate_lut as all three channels.
TEST(ColormapTest, InterpolateColor) {
  // In the wanted samples a point at x ends its run at index x·n, and sample k of a run of cnt,
  // counted from 1, lies k/cnt of the way along. On the grey ramp sample 0 is 255·1/256, cut to 0,
  // and sample 255 is 255. In the case starting at 0.25, the first 64 samples hold y1 = 0.5, so
  // 127.5 becomes 127, and sample 64 is 255·193/384, cut to 128.
  const struct {
    const char* name;
    Points colors;
    std::size_t n;
    // The size of interpolate_color's result.
    std::size_t want_size;
    // Sample j; unused when `error` is set.
    std::uint8_t (*want)(std::size_t j);
    // Part of the internal error's message, or null when the case succeeds.
    const char* error;
  } cases[] = {
      {"grey ramp", kRamp, 256, 256, [](std::size_t j) { return static_cast<std::uint8_t>(j); },
       nullptr},
      {"half ramp then fill",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 1.0}},
       256,
       256,
       [](std::size_t j) { return j < 128 ? ratio(j + 1, 128) : std::uint8_t{255}; },
       nullptr},
      {"step at 0.5",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 0.0}, {1.0, 1.0, 1.0}},
       256,
       256,
       [](std::size_t j) { return j < 128 ? ratio(j + 1, 128) : ratio(j - 127, 128); },
       nullptr},
      // The second point at 0.5 adds nothing, its y0 is unused, and its y1 starts the next run.
      {"two points at one x",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 1.0}, {0.5, 0.3, 0.0}, {1.0, 1.0, 1.0}},
       256,
       256,
       [](std::size_t j) { return j < 128 ? ratio(j + 1, 128) : ratio(j - 127, 128); },
       nullptr},
      {"first point above 0",
       {{0.25, 0.0, 0.5}, {1.0, 1.0, 1.0}},
       256,
       256,
       [](std::size_t j) { return j < 64 ? std::uint8_t{127} : ratio(192 + (j - 63), 384); },
       nullptr},
      // x above 1.0 yields more samples than entries; scale is N − 1 = 3, cnt = 8.
      {"point beyond 1.0",
       {{0.0, 0.0, 0.0}, {2.0, 1.0, 1.0}},
       4,
       8,
       [](std::size_t j) { return static_cast<std::uint8_t>(3 * (j + 1) / 8); },
       nullptr},
      {"no entries", kRamp, 0, 0, nullptr, nullptr},
      {"no points and no entries", {}, 0, 0, nullptr, nullptr},
      {"no points", {}, 256, 0, nullptr, "yields no sample"},
      {"every point at index 0",
       {{0.0, 0.0, 0.0}, {0.001, 1.0, 1.0}},
       256,
       0,
       nullptr,
       "yields no sample"},
      {"decreasing x",
       {{0.0, 0.0, 0.0}, {0.5, 1.0, 1.0}, {0.25, 0.0, 0.0}, {1.0, 1.0, 1.0}},
       256,
       0,
       nullptr,
       "x values decrease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the error check, since bad points have to pass the constructor and fail only
    // when a table is generated. A throw from here would escape the expectations below.
    const LinearSegmentedColormap cmap(c.colors, c.colors, c.colors);
    if (c.error != nullptr) {
      expect_internal_error([&] { (void)interpolate_color(c.colors, c.n); }, c.error);
      EXPECT_THROW(cmap.generate_lut(c.n), common::InternalError);
      continue;
    }
    const std::vector<std::uint8_t> samples = interpolate_color(c.colors, c.n);
    // Ends the test on a wrong size. The cases that want 0 samples have a null `want`, which the
    // loop would otherwise call.
    ASSERT_EQ(samples.size(), c.want_size);
    for (std::size_t j = 0; j < samples.size(); ++j)
      ASSERT_EQ(int{samples[j]}, int{c.want(j)}) << "sample " << j;

    // The table has n entries even where interpolation gives more: with the point at 2.0, 8
    // samples are made and the first four, 0, 0, 1 and 1, fill it.
    const Lut lut = cmap.generate_lut(c.n);
    ASSERT_EQ(lut.size(), c.n);
    for (std::size_t j = 0; j < c.n; ++j)
      ASSERT_EQ(lut[j], (RgbColor{samples[j], samples[j], samples[j]})) << "entry " << j;
    EXPECT_EQ(cmap.get_lut(c.n), lut);
  }
}

// Values are multiplied by 256 and then saturated: 0.5 gives 128, where a factor of 255 would give
// 127, 1.0 gives 256, held at 255, and 0.1 gives 25.6, cut to 25. All three entries come back even
// for n = 0.
TEST(ColormapTest, ListedScalesBy256AndIgnoresN) {
  const ListedColormap cmap({{1.0, 0.5, 0.998}, {-0.1, 0.0, 255.0 / 256.0}, {0.25, 0.75, 0.1}});
  const Lut want = {{255, 128, 255}, {0, 0, 255}, {64, 192, 25}};
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{256}})
    EXPECT_EQ(cmap.get_lut(n), want) << "n = " << n;
}

TEST(ColormapTest, TextForm) {
  // Green's y0 and y1 differ so that a swap in the printed order would show. Blue has no points,
  // which both the constructor and the printing must accept.
  const LinearSegmentedColormap segmented(kRamp, {{0.0, 0.5, 0.25}}, {});
  std::ostringstream a;
  a << segmented;
  EXPECT_EQ(a.str(),
            "LinearSegmentedColormap { red: [(0, 0, 0), (1, 1, 1)], green: [(0, 0.5, 0.25)], "
            "blue: [] }");

  const ListedColormap listed({{1.0, 0.5, 0.998}, {-0.1, 0.267004, 0.0}});
  std::ostringstream b;
  b << listed;
  EXPECT_EQ(b.str(), "ListedColormap { lut: [(1, 0.5, 0.998), (-0.1, 0.267004, 0)] }");
}

}  // namespace
}  // namespace quorvane::heatmap
