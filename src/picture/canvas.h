// Drawing on an RGB image: filled and outlined rectangles, lines, alpha blending, enlarged
// copies of small images, text in a built-in bitmap font, and the window-pixel grid that
// cascade pictures are drawn on (upright and 45°-rotated rectangles as the pixels they cover).
// Everything is integer arithmetic, so a picture is the same bytes on every target; drawing
// outside the image is clipped, never an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"
#include "heatmap/colormap.h"

namespace quorvane::picture {

using Colour = heatmap::RgbColor;

// Fully opaque: what every drawing call uses unless told otherwise.
inline constexpr std::uint8_t kOpaque = 255;

// The colours of positive and negative feature weights, the same in every cascade picture
// (the atlas, and explanations of single windows).
inline constexpr Colour kPositiveWeight{255, 176, 0};
inline constexpr Colour kNegativeWeight{40, 140, 255};

// A rectangle of canvas pixels: columns x … x + w − 1, rows y … y + h − 1. Empty when w or h
// is not positive.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// `c` over `under` with opacity `alpha` (255 opaque, 0 invisible), per channel
// (c·alpha + under·(255 − alpha) + 127) / 255.
Colour blend(Colour under, Colour c, std::uint8_t alpha) noexcept;

// A drawing surface over an RGB image the caller owns; it must outlive the canvas.
class Canvas {
 public:
  explicit Canvas(common::RgbImage& image) noexcept : image_(&image) {}

  std::int32_t width() const noexcept { return static_cast<std::int32_t>(image_->width()); }
  std::int32_t height() const noexcept { return static_cast<std::int32_t>(image_->height()); }
  bool contains(std::int32_t x, std::int32_t y) const noexcept {
    return x >= 0 && y >= 0 && x < width() && y < height();
  }

  // The pixel at (x, y), which must lie inside.
  Colour get(std::int32_t x, std::int32_t y) const;
  // Blends `c` over one pixel; outside the image nothing happens.
  void blend(std::int32_t x, std::int32_t y, Colour c, std::uint8_t alpha = kOpaque);

  void fill(Rect r, Colour c, std::uint8_t alpha = kOpaque);
  // The border of `r`, `thickness` pixels wide, inside `r`; no pixel is blended twice.
  void outline(Rect r, Colour c, std::int32_t thickness = 1, std::uint8_t alpha = kOpaque);
  // A line from (x0, y0) to (x1, y1), both ends included (Bresenham).
  void line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Colour c,
            std::uint8_t alpha = kOpaque);

  // `src` enlarged `cell` times, nearest neighbour, its top left at (x, y).
  void draw(const common::GreyImage& src, std::int32_t x, std::int32_t y, std::int32_t cell);
  void draw(const common::RgbImage& src, std::int32_t x, std::int32_t y, std::int32_t cell);

  // Text in the built-in font, `scale` canvas pixels per font pixel, its top left at (x, y).
  // Only the glyph pixels are drawn; see text_width().
  void text(std::int32_t x, std::int32_t y, std::string_view s, Colour c,
            std::int32_t scale = 1);

 private:
  common::RgbImage* image_;
};

// The built-in font: 5 × 9 pixel glyph cells on a 6 × 11 advance (one column and two rows of
// space), printable ASCII; any other byte draws as '?'. Capitals and digits are 7 rows tall
// (kCapHeight) and stand on the same baseline as lowercase letters, whose descenders take the
// two rows below it. A text is one line.
inline constexpr std::int32_t kGlyphWidth = 5;
inline constexpr std::int32_t kGlyphHeight = 9;
inline constexpr std::int32_t kCapHeight = 7;
inline constexpr std::int32_t kAdvance = 6;
inline constexpr std::int32_t kLineHeight = 11;
// The font pixels of character `ch`: bit y of entry x is set when column x, row y is inked.
std::span<const std::uint16_t, kGlyphWidth> glyph(char ch) noexcept;
// Width and height of `s` at `scale`: the last glyph without its trailing space column, and
// the glyph cell with its descender rows.
std::int32_t text_width(std::string_view s, std::int32_t scale = 1) noexcept;
std::int32_t text_height(std::int32_t scale = 1) noexcept;

// A number as a label: whole numbers, and any from 100 up rounded to one, without a point;
// smaller ones to three significant digits; from 10^7 up with an exponent ("12", "-0.5",
// "0.123", "1237", "2.5e+09").
std::string number_label(double v);

// One pixel of a cascade window.
struct Cell {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// Whether a rectangle (x, y, w, h) of a cascade feature covers window pixel (px, py). Upright:
// x ≤ px < x + w, y ≤ py < y + h. Rotated by 45° (a tilted feature): (x, y) is the top corner,
// w pixels run down-right and h down-left, and the covered pixels are those with
// 0 ≤ (px − x) + (py − y) + 1 < 2w and 0 < (py − y) − (px − x) ≤ 2h — the pixels the rotated
// integral image sums.
bool covers(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, bool tilted,
            std::int32_t px, std::int32_t py) noexcept;
// The covered pixels, row by row from the top, left to right.
std::vector<Cell> covered_cells(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                std::uint32_t h, bool tilted);

// The window drawn enlarged: window pixel (u, v) is the cell × cell square at
// (x + u·cell, y + v·cell).
struct Grid {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t cell = 1;

  Rect square(Cell c) const noexcept { return {x + c.x * cell, y + c.y * cell, cell, cell}; }
};

// Blends `c` over the squares of `cells` (each once, even when listed twice).
void fill_cells(Canvas& canvas, const Grid& grid, std::span<const Cell> cells, Colour c,
                std::uint8_t alpha = kOpaque);
// The border of the area `cells` cover: every square side that no other cell of the set
// shares, drawn `thickness` pixels wide inside the square.
void outline_cells(Canvas& canvas, const Grid& grid, std::span<const Cell> cells, Colour c,
                   std::int32_t thickness = 1, std::uint8_t alpha = kOpaque);

// A vertical colour bar in `r`: `lut` from its first entry at the bottom to its last at the
// top, outlined in `ink`, with `labels` (at least 2) values from `lo` to `hi` written to the
// right of it in `ink` at `scale`, each after a short tick and a gap, so that no tick reads as
// a minus sign.
void colour_bar(Canvas& canvas, Rect r, std::span<const Colour> lut, double lo, double hi,
                int labels, Colour ink, std::int32_t scale = 1);
// The width colour_bar() needs right of the bar for its labels.
std::int32_t colour_bar_label_width(double lo, double hi, int labels, std::int32_t scale = 1);

// A line chart of `values` in `r`: value i at column r.x + i·(r.w − 1)/(n − 1), `lo` on the
// bottom row and `hi` on the top one (values outside are held at the edges).
void line_chart(Canvas& canvas, Rect r, std::span<const double> values, double lo, double hi,
                Colour c);

}  // namespace quorvane::picture
