/*
 * Paints shapes, text, cell sets, colour bars and charts into an image. All writing ends in
 * Canvas::blend, the one place that sets a pixel; it drops pixels outside the image, so the other
 * routines may pass coordinates that stick out. fill and outline also clip their loops first, and
 * text and both draw overloads are built on fill. A feature rectangle becomes a list of window
 * pixels in covered_cells, and fill_cells and outline_cells paint such lists through a Grid. The
 * image is the only state kept between calls.
 */
#include "picture/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/check.h"

namespace quorvane::picture {
namespace {

std::uint8_t mix(std::uint8_t under, std::uint8_t over, std::uint8_t alpha) noexcept {
  const unsigned a = alpha;
  // Adding 127 rounds to nearest: 10 under 20 at alpha 128 is (2560 + 1270 + 127) / 255 = 15.
  // Alpha 0 returns `under` exactly and 255 returns `over`.
  return static_cast<std::uint8_t>((over * a + under * (255u - a) + 127u) / 255u);
}

// `r` clipped to the canvas, as half-open bounds.
struct Span2 {
  std::int32_t x0, y0, x1, y1;
};
Span2 clip(Rect r, std::int32_t w, std::int32_t h) noexcept {
  // The far edges are summed in 64 bits because x + w can exceed 32. A negative size counts as 0,
  // so x1 is never below x0. With x = -3 and w = 5 on a canvas 10 wide, the columns are 0 up to
  // but not including 2.
  const std::int64_t x1 = std::int64_t{r.x} + std::max(r.w, 0);
  const std::int64_t y1 = std::int64_t{r.y} + std::max(r.h, 0);
  return {std::clamp(r.x, 0, w), std::clamp(r.y, 0, h),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(x1, 0, w)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(y1, 0, h))};
}

// A colour bar's ticks, and where its labels start, right of its frame (font pixels).
constexpr std::int32_t kBarTick = 2;
// Shared by colour_bar and colour_bar_label_width, so the measured width matches where the labels
// are drawn.
constexpr std::int32_t kBarLabelOffset = kBarTick + 3;

std::int32_t scaled_to_row(double v, double lo, double hi, Rect r) {
  // A flat or reversed range has no usable scale, so every value lands in the middle. `v` must not
  // be NaN, which the clamp would let through to the rounding; line_chart filters those out.
  double t = hi > lo ? (v - lo) / (hi - lo) : 0.5;
  t = std::clamp(t, 0.0, 1.0);
  // Rows grow downwards, so the fraction is taken off the bottom row: r.y = 10, r.h = 101 and t =
  // 0.25 give 110 - 25 = 85.
  return r.y + (r.h - 1) - static_cast<std::int32_t>(std::lround(t * (r.h - 1)));
}

}  // namespace

Colour blend(Colour under, Colour c, std::uint8_t alpha) noexcept {
  return {mix(under.r, c.r, alpha), mix(under.g, c.g, alpha), mix(under.b, c.b, alpha)};
}

Colour Canvas::get(std::int32_t x, std::int32_t y) const {
  // Unlike blend, reading outside is an error. The check must come before the casts, which would
  // turn a negative coordinate into a huge unsigned one.
  QV_CHECK_MSG(contains(x, y), "pixel (" << x << ", " << y << ") outside a " << width() << " x "
                                         << height() << " canvas");
  const auto p = image_->get(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  return {p[0], p[1], p[2]};
}

void Canvas::blend(std::int32_t x, std::int32_t y, Colour c, std::uint8_t alpha) {
  if (!contains(x, y) || alpha == 0) return;
  const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
  // An opaque pixel needs no read of the old one; the formula would give the same result.
  if (alpha == kOpaque) {
    image_->set(ux, uy, {c.r, c.g, c.b});
    return;
  }
  const auto p = image_->get(ux, uy);
  const Colour out = picture::blend({p[0], p[1], p[2]}, c, alpha);
  image_->set(ux, uy, {out.r, out.g, out.b});
}

void Canvas::fill(Rect r, Colour c, std::uint8_t alpha) {
  const Span2 s = clip(r, width(), height());
  for (std::int32_t y = s.y0; y < s.y1; ++y)
    for (std::int32_t x = s.x0; x < s.x1; ++x) blend(x, y, c, alpha);
}

void Canvas::outline(Rect r, Colour c, std::int32_t thickness, std::uint8_t alpha) {
  if (thickness <= 0) return;
  const Span2 s = clip(r, width(), height());
  // The far borders start here, measured from the unclipped rectangle, so one that hangs off the
  // canvas gets no false border at the canvas edge. With x = -5, w = 20 and thickness 2, the right
  // border is columns 13 and 14 and the left one is out of sight.
  const std::int64_t right = std::int64_t{r.x} + r.w - thickness;
  const std::int64_t bottom = std::int64_t{r.y} + r.h - thickness;
  for (std::int32_t y = s.y0; y < s.y1; ++y) {
    const bool band = y < std::int64_t{r.y} + thickness || y >= bottom;
    for (std::int32_t x = s.x0; x < s.x1; ++x)
      if (band || x < std::int64_t{r.x} + thickness || x >= right) blend(x, y, c, alpha);
  }
}

void Canvas::line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Colour c,
                  std::uint8_t alpha) {
  std::int64_t x = x0, y = y0;
  // dx is kept positive and dy negative, so `err` balances the two axes. 64 bits hold the
  // difference of any two 32-bit ends.
  const std::int64_t dx = std::llabs(std::int64_t{x1} - x0), sx = x0 < x1 ? 1 : -1;
  const std::int64_t dy = -std::llabs(std::int64_t{y1} - y0), sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx + dy;
  for (;;) {
    blend(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), c, alpha);
    if (x == x1 && y == y1) break;
    // Both tests use the error from before this step, so x and y can advance together for a
    // diagonal move. From (0, 0) to (3, 1) the pixels are (0, 0), (1, 0), (2, 1) and (3, 1).
    const std::int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void Canvas::draw(const common::GreyImage& src, std::int32_t x, std::int32_t y,
                  std::int32_t cell) {
  for (std::uint32_t v = 0; v < src.height(); ++v)
    for (std::uint32_t u = 0; u < src.width(); ++u) {
      const std::uint8_t g = src.get(u, v);
      // At cell 4, source pixel (2, 1) fills columns x + 8 to x + 11 and rows y + 4 to y + 7. A
      // cell of 0 or less makes empty rectangles, so nothing is drawn.
      fill({x + static_cast<std::int32_t>(u) * cell, y + static_cast<std::int32_t>(v) * cell,
            cell, cell},
           {g, g, g});
    }
}

void Canvas::draw(const common::RgbImage& src, std::int32_t x, std::int32_t y,
                  std::int32_t cell) {
  for (std::uint32_t v = 0; v < src.height(); ++v)
    for (std::uint32_t u = 0; u < src.width(); ++u) {
      const auto p = src.get(u, v);
      fill({x + static_cast<std::int32_t>(u) * cell, y + static_cast<std::int32_t>(v) * cell,
            cell, cell},
           {p[0], p[1], p[2]});
    }
}

void Canvas::text(std::int32_t x, std::int32_t y, std::string_view s, Colour c,
                  std::int32_t scale) {
  for (const char ch : s) {
    const auto g = glyph(ch);
    for (std::int32_t col = 0; col < kGlyphWidth; ++col)
      for (std::int32_t row = 0; row < kGlyphHeight; ++row)
        if ((g[static_cast<std::size_t>(col)] >> row) & 1u)
          fill({x + col * scale, y + row * scale, scale, scale}, c);
    // `x` serves as the pen position and moves once per byte, so a multi-byte UTF-8 character
    // takes several advances.
    x += kAdvance * scale;
  }
}

std::int32_t text_width(std::string_view s, std::int32_t scale) noexcept {
  // Without this an empty text would measure -scale. "12" at scale 2 is (2 · 6 - 1) · 2 = 22.
  if (s.empty()) return 0;
  return (static_cast<std::int32_t>(s.size()) * kAdvance - 1) * scale;
}

std::int32_t text_height(std::int32_t scale) noexcept { return kGlyphHeight * scale; }

std::string number_label(double v) {
  char buf[32];
  // Also catches negative zero, which would print as "-0".
  if (v == 0.0) return "0";
  // Whole numbers need their own format because three significant digits would turn 1500 into
  // "1.5e+03". The 1e7 limit keeps the text short; infinities and NaN take the other branch.
  if (std::isfinite(v) && (v == std::trunc(v) || std::fabs(v) >= 100) && std::fabs(v) < 1e7)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

bool covers(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, bool tilted,
            std::int32_t px, std::int32_t py) noexcept {
  const std::int64_t dx = std::int64_t{px} - x, dy = std::int64_t{py} - y;
  if (!tilted) return dx >= 0 && dx < w && dy >= 0 && dy < h;
  // `sum` runs along the down-right side and `diff` along the down-left one. A tilted 1 × 1
  // rectangle at (5, 0) covers (4, 0) and (4, 1); in general 2wh pixels are covered.
  const std::int64_t sum = dx + dy + 1, diff = dy - dx;
  return sum >= 0 && sum < 2 * std::int64_t{w} && diff > 0 && diff <= 2 * std::int64_t{h};
}

std::vector<Cell> covered_cells(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                std::uint32_t h, bool tilted) {
  std::vector<Cell> cells;
  if (!tilted) {
    for (std::uint32_t v = 0; v < h; ++v)
      for (std::uint32_t u = 0; u < w; ++u)
        cells.push_back({static_cast<std::int32_t>(x + u), static_cast<std::int32_t>(y + v)});
    return cells;
  }
  // Row dy holds the dx with −dy − 1 ≤ dx ≤ 2w − 2 − dy and dy − 2h ≤ dx ≤ dy − 1.
  for (std::int64_t dy = 0; dy < std::int64_t{w} + h; ++dy) {
    // These bounds are the tests in covers() solved for dx, and the two must change together.
    // Adding the upper limits of both tests gives dy ≤ w + h - 1, where the outer loop ends.
    const std::int64_t lo = std::max(-dy - 1, dy - 2 * std::int64_t{h});
    const std::int64_t hi = std::min(2 * std::int64_t{w} - 2 - dy, dy - 1);
    for (std::int64_t dx = lo; dx <= hi; ++dx)
      cells.push_back({static_cast<std::int32_t>(x + dx), static_cast<std::int32_t>(y + dy)});
  }
  return cells;
}

namespace {

std::vector<Cell> sorted_unique(std::span<const Cell> cells) {
  std::vector<Cell> s(cells.begin(), cells.end());
  // has() searches with this same order; if the two differ, its lookups fail. Sorting also puts
  // duplicates side by side, as std::unique needs.
  const auto less = [](Cell a, Cell b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
  std::sort(s.begin(), s.end(), less);
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

bool has(const std::vector<Cell>& sorted, Cell c) {
  return std::binary_search(sorted.begin(), sorted.end(), c, [](Cell a, Cell b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
}

}  // namespace

void fill_cells(Canvas& canvas, const Grid& grid, std::span<const Cell> cells, Colour c,
                std::uint8_t alpha) {
  // Duplicates go first because a translucent colour blended twice would come out stronger.
  for (const Cell cell : sorted_unique(cells)) canvas.fill(grid.square(cell), c, alpha);
}

void outline_cells(Canvas& canvas, const Grid& grid, std::span<const Cell> cells, Colour c,
                   std::int32_t thickness, std::uint8_t alpha) {
  if (thickness <= 0) return;
  const std::vector<Cell> set = sorted_unique(cells);
  for (const Cell cell : set) {
    // A side is drawn only where the neighbour across it is missing, so two adjacent cells get no
    // line between them. Diagonal neighbours are not looked at.
    const bool left = !has(set, {cell.x - 1, cell.y}), right = !has(set, {cell.x + 1, cell.y});
    const bool top = !has(set, {cell.x, cell.y - 1}), bottom = !has(set, {cell.x, cell.y + 1});
    if (!(left || right || top || bottom)) continue;
    const Rect sq = grid.square(cell);
    for (std::int32_t v = 0; v < sq.h; ++v)
      for (std::int32_t u = 0; u < sq.w; ++u)
        if ((left && u < thickness) || (right && u >= sq.w - thickness) ||
            (top && v < thickness) || (bottom && v >= sq.h - thickness))
          canvas.blend(sq.x + u, sq.y + v, c, alpha);
  }
}

std::int32_t colour_bar_label_width(double lo, double hi, int labels, std::int32_t scale) {
  std::int32_t widest = 0;
  for (int k = 0; k < labels; ++k) {
    const double v = labels > 1 ? lo + (hi - lo) * k / (labels - 1) : lo;
    widest = std::max(widest, text_width(number_label(v), scale));
  }
  // Counted from column r.x + r.w, where the frame's one unscaled pixel lies. At scale 1 a widest
  // label of "0.5" gives 5 + 1 + 17 = 23.
  return kBarLabelOffset * scale + 1 + widest;
}

void colour_bar(Canvas& canvas, Rect r, std::span<const Colour> lut, double lo, double hi,
                int labels, Colour ink, std::int32_t scale) {
  if (r.w <= 0 || r.h <= 0 || lut.empty()) return;
  const std::size_t n = lut.size();
  for (std::int32_t i = 0; i < r.h; ++i) {
    // The top row takes entry n - 1 and the bottom row entry 0; with 5 rows and 256 entries the
    // middle one takes 2 · 255 / 4 = 127. A single row would divide by zero, so it shows the last
    // entry.
    const std::size_t index =
        r.h > 1 ? static_cast<std::size_t>(r.h - 1 - i) * (n - 1) / static_cast<std::size_t>(r.h - 1)
                : n - 1;
    canvas.fill({r.x, r.y + i, r.w, 1}, lut[index]);
  }
  // The frame lies one pixel outside `r`, so it hides none of the colours.
  canvas.outline({r.x - 1, r.y - 1, r.w + 2, r.h + 2}, ink);
  // At least two labels keep the divisor labels - 1 above zero.
  labels = std::max(labels, 2);
  for (int k = 0; k < labels; ++k) {
    const double v = lo + (hi - lo) * k / (labels - 1);
    const std::int32_t row = r.y + (r.h - 1) - static_cast<std::int32_t>(
                                                   std::int64_t{r.h - 1} * k / (labels - 1));
    canvas.fill({r.x + r.w + 1, row, kBarTick * scale, 1}, ink);
    // Raising the text by half a capital's height centres it on the tick: 3 rows at scale 1.
    canvas.text(r.x + r.w + 1 + kBarLabelOffset * scale, row - kCapHeight * scale / 2,
                number_label(v), ink, scale);
  }
}

void line_chart(Canvas& canvas, Rect r, std::span<const double> values, double lo, double hi,
                Colour c) {
  if (values.empty() || r.w <= 0 || r.h <= 0) return;
  const std::size_t n = values.size();
  bool have = false;
  std::int32_t px = 0, py = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) {
      // A NaN leaves a gap: the next number starts a new stretch instead of joining across it.
      have = false;
      continue;
    }
    const std::int32_t x =
        n > 1 ? r.x + static_cast<std::int32_t>(std::int64_t{r.w - 1} * static_cast<std::int64_t>(i) /
                                                static_cast<std::int64_t>(n - 1))
              : r.x + r.w / 2;
    const std::int32_t y = scaled_to_row(values[i], lo, hi, r);
    // The first point of a stretch is drawn alone, so a value between two NaNs still shows.
    if (have)
      canvas.line(px, py, x, y, c);
    else
      canvas.blend(x, y, c);
    px = x;
    py = y;
    have = true;
  }
}

}  // namespace quorvane::picture
