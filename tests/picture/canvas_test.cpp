/*
 * Draws onto small images through Canvas and reads the pixels back, comparing them with colours
 * and pixel sets worked out by hand. The drawing tests rely on a new RgbImage being black, so
 * whatever differs from black was put there by the call under test. The text, label and geometry
 * helpers are checked on their return values, and the rotated rectangles against sums computed by
 * the detector itself. Tests share only constants and the inked helper, so they can run in any
 * order.
 */
#include "picture/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/image.h"
#include "tindrel/detector_image.h"

namespace quorvane::picture {
namespace {

constexpr Colour kBlack{0, 0, 0};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kRed{200, 10, 30};

// The pixels that differ from black.
std::set<std::pair<int, int>> inked(const Canvas& c) {
  // Ink drawn in black goes unseen here. A pixel painted twice is still one entry, so the size is
  // a count of distinct pixels.
  std::set<std::pair<int, int>> s;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x)
      if (!(c.get(x, y) == kBlack)) s.insert({x, y});
  return s;
}

TEST(Blend, RoundsEachChannelToNearest) {
  struct Case {
    Colour under, over;
    std::uint8_t alpha;
    Colour want;
  };
  // Alpha 0 must give back the lower colour and 255 the upper one exactly. At 128 a channel going
  // from 0 to 255 becomes 128, and one going from 255 to 0 keeps 127. At alpha 1 an upper value of
  // 255 adds 1, while 1 and 2 add under a hundredth and vanish.
  const Case cases[] = {
      {{10, 20, 30}, {200, 100, 0}, 0, {10, 20, 30}},
      {{10, 20, 30}, {200, 100, 0}, 255, {200, 100, 0}},
      {{0, 0, 255}, {255, 255, 0}, 128, {128, 128, 127}},
      {{0, 0, 0}, {255, 1, 2}, 1, {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(blend(c.under, c.over, c.alpha), c.want);
}

TEST(Canvas, FillIsClippedAndCoversExactlyTheRectangle) {
  common::RgbImage img(8, 6);
  Canvas c(img);
  // Asks for columns -2 to 1 and rows 4 to 13; only columns 0 and 1 of rows 4 and 5 lie in the 8 ×
  // 6 image.
  c.fill({-2, 4, 4, 10}, kRed);
  std::set<std::pair<int, int>> want;
  for (int y = 4; y < 6; ++y)
    for (int x = 0; x < 2; ++x) want.insert({x, y});
  EXPECT_EQ(inked(c), want);
  c.fill({3, 1, 0, 4}, kRed);  // empty
  // Lies wholly outside the image, so the set left by the first fill must not change.
  c.fill({100, 100, 5, 5}, kRed);
  EXPECT_EQ(inked(c), want);
}

TEST(Canvas, OutlineBlendsEveryBorderPixelOnce) {
  common::RgbImage img(10, 9);
  Canvas c(img);
  // Half opacity is what exposes double painting: a corner drawn once is 128, but drawn by two
  // overlapping sides it would be about 192.
  c.outline({1, 1, 7, 6}, kWhite, 2, 128);
  const Colour once = blend(kBlack, kWhite, 128);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool in = x >= 1 && x < 8 && y >= 1 && y < 7;
      // With thickness 2 the border is columns 1, 2, 6, 7 and rows 1, 2, 5, 6, leaving columns 3
      // to 5 of rows 3 and 4 black.
      const bool border = in && (x < 3 || x >= 6 || y < 3 || y >= 5);
      EXPECT_EQ(c.get(x, y), border ? once : kBlack) << x << "," << y;
    }
}

TEST(Canvas, LineIncludesBothEnds) {
  struct Case {
    int x0, y0, x1, y1;
    std::size_t pixels;
  };
  // The expected count is the longer of the two distances plus one: (4, 1) to (0, 3) spans 4
  // columns and 2 rows, giving 5 pixels, and a line from a point to itself gives 1.
  const Case cases[] = {{0, 0, 5, 0, 6}, {0, 0, 4, 4, 5}, {4, 1, 0, 3, 5}, {2, 2, 2, 2, 1}};
  for (const auto& k : cases) {
    common::RgbImage img(6, 6);
    Canvas c(img);
    c.line(k.x0, k.y0, k.x1, k.y1, kWhite);
    const auto s = inked(c);
    EXPECT_EQ(s.size(), k.pixels);
    EXPECT_TRUE(s.count({k.x0, k.y0}) && s.count({k.x1, k.y1}));
  }
}

TEST(Canvas, DrawEnlargesByNearestNeighbour) {
  common::GreyImage src(2, 1);
  src.set(0, 0, 40);
  src.set(1, 0, 90);
  common::RgbImage img(7, 4);
  Canvas c(img);
  // The 2 × 1 source becomes 6 × 3 pixels, hence 18 inked: columns 1 to 3 take the first sample
  // and columns 4 to 6 the second.
  c.draw(src, 1, 1, 3);
  EXPECT_EQ(c.get(1, 1), (Colour{40, 40, 40}));
  EXPECT_EQ(c.get(3, 3), (Colour{40, 40, 40}));
  EXPECT_EQ(c.get(4, 1), (Colour{90, 90, 90}));
  EXPECT_EQ(c.get(6, 3), (Colour{90, 90, 90}));
  EXPECT_EQ(c.get(0, 0), kBlack);
  EXPECT_EQ(inked(c).size(), 18u);
}

TEST(Text, GlyphPixelsAtScaleAndUnknownBytesAsQuestionMark) {
  common::RgbImage img(40, 22);
  Canvas c(img);
  c.text(2, 3, "1\x01", kWhite, 2);
  const auto one = glyph('1'), q = glyph('?');
  for (int col = 0; col < kGlyphWidth; ++col)
    for (int row = 0; row < kGlyphHeight; ++row) {
      // A glyph is stored by column, with bit 0 of each entry as the top row.
      const bool on1 = (one[col] >> row) & 1, onq = (q[col] >> row) & 1;
      // At scale 2 each glyph pixel is a 2 × 2 block. This reads its lower right pixel and the
      // next line the upper left one of the second character, so both corners of a block are
      // exercised.
      EXPECT_EQ(c.get(2 + col * 2 + 1, 3 + row * 2 + 1) == kWhite, on1);
      EXPECT_EQ(c.get(2 + (kAdvance + col) * 2, 3 + row * 2) == kWhite, onq);
    }
  EXPECT_EQ(text_width("", 1), 0);
  // The gap after the last character is not counted: with an advance of 6, two characters take 2 ×
  // 6 - 1 = 11, and three at scale 2 take (3 × 6 - 1) × 2 = 34.
  EXPECT_EQ(text_width("ab", 1), 11);
  EXPECT_EQ(text_width("abc", 2), 34);
  EXPECT_EQ(text_height(3), 27);
  // Every printable character except the space has ink.
  for (char ch = '!'; ch <= '~'; ++ch) {
    const auto g = glyph(ch);
    EXPECT_TRUE(std::any_of(g.begin(), g.end(), [](std::uint16_t b) { return b != 0; })) << ch;
  }
}

// Capitals, digits and lowercase bodies stand on one baseline (row 6); only the letters that
// have descenders, and the comma and semicolon, reach below it.
TEST(Text, DescendersBelowTheBaselineOnly) {
  const auto rows_inked = [](char ch) {
    std::uint16_t rows = 0;
    // Or-ing the columns together leaves one bit for each row that has ink anywhere across the
    // glyph.
    for (const std::uint16_t col : glyph(ch)) rows |= col;
    return rows;
  };
  constexpr std::uint16_t kBelow = 0x180;  // rows 7 and 8
  for (char ch = '!'; ch <= '~'; ++ch) {
    const bool descends = std::string_view("gjpqy,;").find(ch) != std::string_view::npos;
    EXPECT_EQ((rows_inked(ch) & kBelow) != 0, descends) << ch;
    // No bit may be set past the last glyph row.
    EXPECT_EQ(rows_inked(ch) >> kGlyphHeight, 0) << ch;
  }
  // 0x1FC is rows 2 to 8, a lowercase body with its descender; 0x1FD adds the dot of j in row 0,
  // with row 1 empty. 0x07C is a body in rows 2 to 6, and 0x07F a full height character in rows 0
  // to 6.
  const struct {
    char ch;
    std::uint16_t rows;  // rows inked, bit 0 the top
  } cases[] = {{'g', 0x1FC}, {'p', 0x1FC}, {'q', 0x1FC}, {'y', 0x1FC}, {'j', 0x1FD},
               {'a', 0x07C}, {'s', 0x07C}, {'o', 0x07C}, {'9', 0x07F}, {'G', 0x07F}};
  for (const auto& k : cases) EXPECT_EQ(rows_inked(k.ch), k.rows) << k.ch;
}

TEST(NumberLabel, WholeAndLargeNumbersPlainOthersThreeDigits) {
  // Negative zero must lose its sign. 99.25 and -250.5 are exact in binary and so true ties,
  // expected to go to the even digit.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"}, {-0.0, "0"}, {12.0, "12"}, {-3.0, "-3"}, {-0.5, "-0.5"},
      {0.123456, "0.123"}, {99.25, "99.2"}, {1237.4, "1237"}, {-250.5, "-250"},
      {2.5e9, "2.5e+09"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(number_label(v), want) << v;
}

// The rotated rectangle drawn is the one the detector sums: a frame with a single lit pixel
// adds to the rotated sum exactly when the pixel is covered.
TEST(Covers, RotatedRectanglesAreTheDetectorsRotatedSums) {
  constexpr std::uint32_t kSide = 12;
  struct Case {
    std::uint32_t x, y, w, h;
  };
  const Case cases[] = {{1, 0, 1, 1}, {2, 0, 3, 2}, {3, 1, 2, 3}, {4, 2, 4, 1}, {5, 0, 1, 5}};
  for (const auto& k : cases) {
    const auto cells = covered_cells(k.x, k.y, k.w, k.h, true);
    // A rotated w by h rectangle covers 2wh pixels, so a 3 by 2 one lists 12 cells. Checking the
    // list before it becomes a set catches duplicates.
    EXPECT_EQ(cells.size(), 2u * k.w * k.h);
    std::set<std::pair<int, int>> listed;
    for (const Cell cell : cells) listed.insert({cell.x, cell.y});
    for (std::uint32_t py = 0; py < kSide; ++py)
      for (std::uint32_t px = 0; px < kSide; ++px) {
        common::GreyImage frame(kSide, kSide);
        frame.set(px, py, 1);
        const auto ii = tindrel::detector::integrals(frame, true);
        // Comparing with exactly 1 means a pixel that the sum counted twice or subtracted would
        // not pass as covered.
        const bool summed = tindrel::detector::tilted_sum(ii.tilted, k.x, k.y, k.w, k.h) == 1;
        const auto pxi = static_cast<std::int32_t>(px), pyi = static_cast<std::int32_t>(py);
        EXPECT_EQ(covers(k.x, k.y, k.w, k.h, true, pxi, pyi), summed)
            << k.x << "," << k.y << "," << k.w << "," << k.h << " at " << px << "," << py;
        EXPECT_EQ(listed.count({pxi, pyi}) == 1, summed);
      }
  }
}

TEST(Covers, UprightRectangles) {
  const auto cells = covered_cells(2, 1, 3, 2, false);
  // Cells come row by row, left to right. The far edges are exclusive: x = 2 + 3 = 5 and y = 1 + 2
  // = 3 are already outside.
  EXPECT_EQ(cells, (std::vector<Cell>{{2, 1}, {3, 1}, {4, 1}, {2, 2}, {3, 2}, {4, 2}}));
  EXPECT_TRUE(covers(2, 1, 3, 2, false, 4, 2));
  EXPECT_FALSE(covers(2, 1, 3, 2, false, 5, 2));
  EXPECT_FALSE(covers(2, 1, 3, 2, false, 2, 3));
  EXPECT_TRUE(covered_cells(2, 1, 0, 2, false).empty());
}

TEST(Cells, FillOnceAndOutlineOnlyTheOuterSides) {
  common::RgbImage img(12, 6);
  Canvas c(img);
  const Grid grid{1, 1, 4};
  // The first cell is listed twice on purpose: at half opacity a second fill would show as a
  // brighter colour. With origin (1, 1) and cells of 4 pixels, the pair covers columns 1 to 8 and
  // rows 1 to 4.
  const std::vector<Cell> two = {{0, 0}, {1, 0}, {0, 0}};
  fill_cells(c, grid, two, kWhite, 128);
  EXPECT_EQ(c.get(1, 1), blend(kBlack, kWhite, 128));
  EXPECT_EQ(c.get(8, 4), blend(kBlack, kWhite, 128));
  EXPECT_EQ(c.get(9, 1), kBlack);

  common::RgbImage img2(12, 6);
  Canvas o(img2);
  outline_cells(o, grid, two, kWhite);
  const auto s = inked(o);
  EXPECT_EQ(s.size(), 2u * 8 + 2u * 2);  // top and bottom 8 wide, the two short ends
  EXPECT_FALSE(s.count({4, 2}) || s.count({5, 2}));  // the shared side
  EXPECT_TRUE(s.count({1, 2}) && s.count({8, 2}));
}

TEST(ColourBar, RunsFromFirstEntryAtTheBottomToLastAtTheTop) {
  std::vector<Colour> lut(256);
  // The red channel equals the index, so a pixel read from the bar tells which entry was used.
  for (int i = 0; i < 256; ++i) lut[i] = {static_cast<std::uint8_t>(i), 0, 0};
  common::RgbImage img(60, 40);
  Canvas c(img);
  c.fill({0, 0, 60, 40}, kBlack);
  colour_bar(c, {2, 2, 6, 30}, lut, -4, 4, 3, kWhite);
  EXPECT_EQ(c.get(4, 2), (Colour{255, 0, 0}));
  EXPECT_EQ(c.get(4, 31), (Colour{0, 0, 0}));
  // The bar spans rows 2 to 31, so row 16 is 15 steps of 29 above the bottom: entry 131 after
  // truncation.
  EXPECT_EQ(c.get(4, 16).r, 255 * 15 / 29);
  EXPECT_EQ(c.get(1, 1), kWhite);  // the frame
  // Labels: something is written right of the bar at the top, middle and bottom, after a
  // tick (right of the frame) and a gap of empty columns, so "4" does not read as "-4".
  const int frame = 2 + 6, left = frame + 6;
  const int right = frame + colour_bar_label_width(-4, 4, 3);
  // The middle of rows 2 to 31 is 16.5, and its tick is expected on row 17.
  for (const int row : {2, 17, 31}) {
    bool any = false;
    for (int y = std::max(row - 3, 0); y <= row + 3; ++y)
      for (int x = left; x < right; ++x) any = any || c.get(x, y) == kWhite;
    EXPECT_TRUE(any) << row;
    EXPECT_EQ(c.get(frame + 1, row), kWhite) << "tick " << row;
    EXPECT_EQ(c.get(frame + 2, row), kWhite) << "tick " << row;
    for (int y = std::max(row - 4, 0); y <= std::min(row + 4, 39); ++y)
      for (int x = frame + 3; x < left; ++x) EXPECT_EQ(c.get(x, y), kBlack) << x << "," << y;
  }
}

TEST(LineChart, LowValuesOnTheBottomRowHighOnTheTop) {
  common::RgbImage img(11, 6);
  Canvas c(img);
  const double values[] = {0.0, 10.0, 20.0};
  // Three values over 11 columns land on columns 0, 5 and 10. The last value, 20, is above the
  // range and must be drawn on row 0 rather than outside the rectangle.
  line_chart(c, {0, 0, 11, 6}, values, 0.0, 10.0, kWhite);
  EXPECT_EQ(c.get(0, 5), kWhite);
  EXPECT_EQ(c.get(5, 0), kWhite);
  EXPECT_EQ(c.get(10, 0), kWhite);  // held at the top
  EXPECT_EQ(c.get(10, 5), kBlack);
}

}  // namespace
}  // namespace quorvane::picture
