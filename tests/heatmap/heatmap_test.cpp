// The palettes' tables and the colouring of grey and RGB pictures through them, without a copy
// of a grey input.
#include "heatmap/heatmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "common/image.h"

namespace {

// Counts the program's allocations so a test can tell a moved buffer from a copied one.
std::size_t g_allocations = 0;
// A running total of the sizes asked for: the deletes below leave it alone, so it is not the
// memory in use. Both counters are plain integers, so code being counted has to allocate on one
// thread.
std::size_t g_allocated_bytes = 0;

}  // namespace

// Replaces the global operator new for the whole test program; the standard new[] forwards to it,
// so arrays are counted too. It takes memory from malloc because using new here would recurse. A
// size of 0 asks for 1 byte, since malloc(0) may return null and operator new must not.
void* operator new(std::size_t size) {
  ++g_allocations;
  g_allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane::heatmap {
namespace {

using common::GreyImage;
using common::RgbImage;

// Kept by hand: a palette missing from this list is skipped by the tests that loop over it.
constexpr ColorMaps kAllPalettes[] = {ColorMaps::Binary, ColorMaps::NipySpectral,
                                      ColorMaps::Viridis, ColorMaps::Plasma};

// A grey image whose samples are 0, 1, 2, ... in storage order, wrapping at 256.
GreyImage counting_grey(std::uint32_t width, std::uint32_t height) {
  GreyImage img(width, height);
  std::uint8_t v = 0;
  for (std::uint8_t& s : img.samples()) s = v++;
  return img;
}

TEST(HeatmapTest, EveryPaletteHas256Entries) {
  for (const ColorMaps m : kAllPalettes)
    EXPECT_EQ(Heatmap(m).lut().size(), 256u) << "palette " << int{static_cast<std::uint8_t>(m)};
}

TEST(HeatmapTest, BinaryIsTheIdentity) {
  const Heatmap h(ColorMaps::Binary);
  const Lut& lut = h.lut();
  ASSERT_EQ(lut.size(), 256u);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int j = 0; j < 256; ++j) {
    const auto s = static_cast<std::uint8_t>(j);
    EXPECT_EQ(lut[j], (RgbColor{s, s, s})) << "entry " << j;
  }
}

// The NipySpectral indices fit breakpoints every 0.05: segment k ends at trunc(12.8·k) − 1, which
// gives 11, 24, 37, 50 and so on up to 255. Entry 0 is not black because the first sample already
// lies one step into its segment of twelve: 119/12 is cut to 9 and 135/12 to 11.
TEST(HeatmapTest, PaletteEntries) {
  // NipySpectral at both ends and the last entry of every segment; Viridis and Plasma at their
  // first, middle and last colours.
  const struct {
    ColorMaps m;
    std::size_t index;
    RgbColor want;
  } cases[] = {
      {ColorMaps::NipySpectral, 0, {9, 0, 11}},
      {ColorMaps::NipySpectral, 11, {119, 0, 135}},
      {ColorMaps::NipySpectral, 24, {135, 0, 153}},
      {ColorMaps::NipySpectral, 37, {0, 0, 170}},
      {ColorMaps::NipySpectral, 50, {0, 0, 221}},
      {ColorMaps::NipySpectral, 63, {0, 119, 221}},
      {ColorMaps::NipySpectral, 75, {0, 153, 221}},
      {ColorMaps::NipySpectral, 88, {0, 170, 170}},
      {ColorMaps::NipySpectral, 101, {0, 170, 135}},
      {ColorMaps::NipySpectral, 114, {0, 153, 0}},
      {ColorMaps::NipySpectral, 127, {0, 186, 0}},
      {ColorMaps::NipySpectral, 139, {0, 221, 0}},
      {ColorMaps::NipySpectral, 152, {0, 255, 0}},
      {ColorMaps::NipySpectral, 165, {186, 255, 0}},
      {ColorMaps::NipySpectral, 178, {237, 237, 0}},
      {ColorMaps::NipySpectral, 191, {255, 204, 0}},
      {ColorMaps::NipySpectral, 203, {255, 153, 0}},
      {ColorMaps::NipySpectral, 216, {255, 0, 0}},
      {ColorMaps::NipySpectral, 229, {221, 0, 0}},
      {ColorMaps::NipySpectral, 242, {204, 0, 0}},
      {ColorMaps::NipySpectral, 255, {204, 204, 204}},
      {ColorMaps::Viridis, 0, {68, 1, 84}},
      {ColorMaps::Viridis, 128, {32, 145, 140}},
      {ColorMaps::Viridis, 255, {254, 231, 36}},
      {ColorMaps::Plasma, 0, {12, 7, 135}},
      {ColorMaps::Plasma, 128, {204, 71, 120}},
      {ColorMaps::Plasma, 255, {240, 249, 33}},
  };
  for (const auto& c : cases) {
    const Heatmap h(c.m);
    // Checked before indexing, as a shorter table would make the next line read past its end.
    ASSERT_EQ(h.lut().size(), 256u);
    EXPECT_EQ(h.lut()[c.index], c.want)
        << "palette " << int{static_cast<std::uint8_t>(c.m)} << ", entry " << c.index;
  }
}

// 256 + 3 would become 3, a valid palette, if the value were narrowed to 8 bits before the range
// check; −1 would become 255.
TEST(HeatmapTest, ColorMapsFromInt) {
  const struct {
    int v;
    std::optional<ColorMaps> want;
  } cases[] = {{-1, std::nullopt},      {0, ColorMaps::Binary}, {1, ColorMaps::NipySpectral},
               {2, ColorMaps::Viridis}, {3, ColorMaps::Plasma}, {4, std::nullopt},
               {256 + 3, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(color_maps_from_int(c.v), c.want) << "v = " << c.v;
}

// With one side zero there are no samples, yet the other side must survive: 0 x 7 stays 0 x 7 and
// is not reduced to 0 x 0. For 5 x 3 the output has 45 samples.
TEST(HeatmapTest, ConvertKeepsWidthAndHeight) {
  const struct { std::uint32_t width, height; } sizes[] = {{0, 0}, {0, 7}, {7, 0}, {1, 1}, {5, 3}};
  for (const ColorMaps m : kAllPalettes) {
    const Heatmap h(m);
    for (const auto& s : sizes) {
      const RgbImage out = h.convert_image(GreyImage(s.width, s.height));
      EXPECT_EQ(out.width(), s.width);
      EXPECT_EQ(out.height(), s.height);
      EXPECT_EQ(out.sample_count(), 3u * s.width * s.height);
    }
  }
}

TEST(HeatmapTest, EveryPixelGetsTheEntryOfItsSample) {
  // 37 x 9 samples: every value, rows that do not start at multiples of 256 or of 8, and a pixel
  // count that is not a multiple of 8.
  const GreyImage grey = counting_grey(37, 9);
  for (const ColorMaps m : kAllPalettes) {
    SCOPED_TRACE(int{static_cast<std::uint8_t>(m)});
    const Heatmap h(m);
    // Converts a copy, because the loop below still reads the samples of `grey`.
    const RgbImage out = h.convert_image(GreyImage(grey));
    ASSERT_EQ(out.width(), grey.width());
    ASSERT_EQ(out.height(), grey.height());
    for (std::uint32_t y = 0; y < grey.height(); ++y)
      for (std::uint32_t x = 0; x < grey.width(); ++x) {
        const std::uint8_t v = grey.get(x, y);
        const RgbColor c = h.lut()[v];
        ASSERT_EQ(out.get(x, y), (std::array<std::uint8_t, 3>{c.r, c.g, c.b})) << x << ", " << y;
        // Binary reproduces the grey image in all three channels.
        if (m == ColorMaps::Binary) {
          // Compares with the sample itself, so a wrong Binary table is caught here, whereas the
          // check above takes its expectation from that same table.
          ASSERT_EQ(out.get(x, y), (std::array<std::uint8_t, 3>{v, v, v})) << x << ", " << y;
        }
      }
  }
}

// The wanted colours are written out and not read from lut(), so this also fails when the table
// and the conversion are wrong in the same way.
TEST(HeatmapTest, PlasmaSinglePixels) {
  const struct {
    std::uint8_t sample;
    std::array<std::uint8_t, 3> want;
  } cases[] = {{255, {240, 249, 33}}, {0, {12, 7, 135}}};
  const Heatmap h(ColorMaps::Plasma);
  for (const auto& c : cases) {
    GreyImage grey(1, 1);
    grey.set(0, 0, c.sample);
    EXPECT_EQ(h.convert_image(std::move(grey)).get(0, 0), c.want) << int{c.sample};
  }
}

TEST(HeatmapTest, RgbInputIsColouredThroughItsGrey) {
  RgbImage rgb(4, 2);
  const std::array<std::uint8_t, 3> pixels[] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},
                                                {0, 255, 0},     {0, 0, 255},     {10, 20, 30},
                                                {100, 150, 200}, {200, 100, 50}};
  // Row by row: pixel 5 goes to x = 1, y = 1.
  for (std::uint32_t i = 0; i < 8; ++i) rgb.set(i % 4, i / 4, pixels[i]);
  const Heatmap h(ColorMaps::Plasma);
  const RgbImage out = h.convert_image(RgbImage(rgb));
  ASSERT_EQ(out.width(), 4u);
  ASSERT_EQ(out.height(), 2u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    const auto& p = pixels[i];
    // The expected entry is the one at the pixel's Rec. 709 luma. Pure red, green and blue are
    // among the inputs because their weights differ, so mixed-up channels would pick another
    // entry.
    const RgbColor c = h.lut()[common::rec709_luma(p[0], p[1], p[2])];
    EXPECT_EQ(out.get(i % 4, i / 4), (std::array<std::uint8_t, 3>{c.r, c.g, c.b})) << "pixel " << i;
  }
}

TEST(HeatmapTest, GreyInputIsNotCopied) {
  const Heatmap h(ColorMaps::Plasma);
  const struct {
    bool rgb;
    std::size_t allocations;  // the output, plus the grey image when one has to be made
  } cases[] = {{false, 1}, {true, 2}};
  for (const auto& c : cases) {
    common::ImageValue img =
        c.rgb ? common::ImageValue(RgbImage(64, 48)) : common::ImageValue(counting_grey(64, 48));
    // Reset only once the palette and the input image exist, so that their buffers are not
    // counted. Nothing else that allocates may come between this reset and the checks. A grey
    // input that was copied would raise the count from 1 to 2.
    g_allocations = 0;
    g_allocated_bytes = 0;
    const RgbImage out = h.convert_image(std::move(img));
    EXPECT_EQ(g_allocations, c.allocations) << (c.rgb ? "RGB input" : "grey input");
    if (!c.rgb) {
      // The one allocation has to be exactly the output's 64 · 48 · 3 = 9216 bytes. Together with
      // the count this shows that no grey buffer of 3072 bytes was made.
      EXPECT_EQ(g_allocated_bytes, out.sample_count());
    }
  }
}

}  // namespace
}  // namespace quorvane::heatmap
