/*
 * Draws a cascade as pictures: an atlas that tints each window with the signed weights of its
 * rectangles, and a heat map of how much weight falls on each window pixel. Both work in two
 * steps: a layout function picks stages, cell size and columns, and the drawing function calls
 * that layout again and paints at the coordinates it gives. The same options therefore give the
 * same size in the query and in the picture. The layouts share stage_range, chosen_cell and grid,
 * and the painters share cell_grid and net_weights. A separate helper resizes grey pictures by
 * averaging blocks.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cascade_view/cascade_view.h"
#include "common/check.h"
#include "picture/canvas.h"

namespace quorvane::cascade_view {
namespace {

using picture::Canvas;
using picture::Cell;
using picture::Colour;
using picture::Grid;
using picture::Rect;

constexpr std::int32_t kMargin = 8;
constexpr std::int32_t kGap = 10;
constexpr std::int32_t kBarWidth = 14;
constexpr std::int32_t kBarLabels = 5;
constexpr std::uint32_t kMaxCell = 64;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;
constexpr Colour kBackground{28, 28, 32};
constexpr Colour kInk{235, 235, 235};
constexpr Colour kDim{150, 150, 150};
constexpr Colour kWindowFrame{80, 80, 88};

// Zero without labels, so the rows close up. The drawing code subtracts this same height from a
// window's top to place its caption, so both uses must agree.
std::int32_t caption_height(bool labels) { return labels ? picture::kLineHeight + 2 : 0; }
std::int32_t header_height(bool labels) { return labels ? 2 * picture::kLineHeight + 6 : 0; }

// Both ends are inclusive, so a single stage has first equal to last and loops run with <=.
struct Stages {
  std::uint32_t first, last;
};
// A stage_last of -1 means the cascade's last stage: with 25 stages it becomes 24. Once the checks
// pass, first <= last < count holds, so callers index c.stages without further tests.
Stages stage_range(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  QV_CHECK_MSG(!c.stages.empty(), "the cascade has no stages to draw");
  const std::int64_t count = static_cast<std::int64_t>(c.stages.size());
  const std::int64_t last = o.stage_last < 0 ? count - 1 : o.stage_last;
  QV_CHECK_MSG(o.stage_last >= -1, "stage_last " << o.stage_last << " is below -1");
  QV_CHECK_MSG(last < count, "stage " << last << " is past the cascade's " << count << " stages");
  QV_CHECK_MSG(o.stage_first <= last,
               "the first stage " << o.stage_first << " is after the last, " << last);
  return {o.stage_first, static_cast<std::uint32_t>(last)};
}

// A cell of 0 asks for a size that brings the window close to target pixels wide, rounded to
// nearest and at least 2. For a target of 120 and a window 24 wide, (120 + 12) / 24 gives 5. The
// width must not be zero in that case. The upper limit applies to a computed size as well as to a
// given one.
std::uint32_t chosen_cell(const tindrel::HaarClassifier& c, std::uint32_t cell,
                          std::uint32_t target) {
  if (cell == 0) cell = std::max<std::uint32_t>(2, (target + c.width / 2u) / c.width);
  QV_CHECK_MSG(cell <= kMaxCell, "a cell of " << cell << " pixels per window pixel is more than "
                                              << kMaxCell);
  return cell;
}

// Cells in rows of `columns` under a header, with room on the right for `right` pixels.
Layout grid(const tindrel::HaarClassifier& c, const PictureOptions& o, std::uint32_t cell,
            std::vector<Layout::Item> items, std::int32_t header, std::int32_t right,
            std::int32_t min_width) {
  Layout l;
  l.cell = cell;
  l.items = std::move(items);
  // The sizes stay in 64 bits until the pixel limit has been checked, so a large grid is rejected
  // instead of wrapping to a small one.
  const std::int64_t cw = std::int64_t{c.width} * cell, ch = std::int64_t{c.height} * cell;
  const std::int64_t caption = caption_height(o.labels);
  // Counted from l.items, because items has already been moved from.
  const std::int64_t n = static_cast<std::int64_t>(l.items.size());
  // Picture size for a given column count. Rows are rounded up, so 25 items in 6 columns take 5
  // rows, and gaps lie only between cells. With 120-pixel windows and no labels that is 16 + 720 +
  // 50 = 786 wide and 16 + 600 + 40 = 656 high.
  const auto size_for = [&](std::int64_t columns) {
    const std::int64_t rows = (n + columns - 1) / columns;
    const std::int64_t w = std::max<std::int64_t>(
        2 * kMargin + columns * cw + (columns - 1) * kGap + right, min_width);
    const std::int64_t h = 2 * kMargin + header + rows * (caption + ch) + (rows - 1) * kGap;
    return std::pair{w, h};
  };
  std::int64_t columns = o.columns;
  // Zero columns means choose the count whose picture comes closest to 4:3. In the 25-item
  // example, 5 columns give a ratio of 1.00, 6 give 1.20 and 7 give 1.74, so 6 wins.
  if (columns == 0) {
    double best = 1e300;
    for (std::int64_t k = 1; k <= n; ++k) {
      const auto [w, h] = size_for(k);
      // The logarithm treats too wide and too tall alike: 8:3 and 2:3 are both off by a factor of
      // 2 and score the same.
      const double score = std::fabs(std::log((static_cast<double>(w) / static_cast<double>(h)) / (4.0 / 3.0)));
      // The small margin keeps rounding noise from deciding a tie, which goes to the smaller
      // column count.
      if (score < best - 1e-12) {
        best = score;
        columns = k;
      }
    }
  }
  // Never more columns than items, so a large request leaves no empty columns, and never fewer
  // than 1, since size_for and cell_grid divide by the count.
  columns = std::clamp<std::int64_t>(columns, 1, std::max<std::int64_t>(n, 1));
  const auto [w, h] = size_for(columns);
  // Must come before the narrowing below. The margins alone make each side at least 16 pixels, so
  // a product within the limit means that both sides fit in 32 bits.
  QV_CHECK_MSG(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= kMaxPixels,
               "a " << w << " x " << h << " picture is more than " << kMaxPixels << " pixels");
  l.width = static_cast<std::uint32_t>(w);
  l.height = static_cast<std::uint32_t>(h);
  l.columns = static_cast<std::uint32_t>(columns);
  l.grid_x = kMargin;
  // The origin is the top left of the first window itself, below its caption. Captions are drawn
  // upwards from there, and pitch_y holds the space for the caption of the next row.
  l.grid_y = static_cast<std::int32_t>(kMargin + header + caption);
  l.pitch_x = static_cast<std::int32_t>(cw + kGap);
  l.pitch_y = static_cast<std::int32_t>(caption + ch + kGap);
  return l;
}

// Items fill the grid row by row. With 6 columns, item 7 lands in column 1 of row 1; at a pitch of
// 130 and no labels its window starts at (138, 138).
Grid cell_grid(const Layout& l, std::size_t k) {
  const auto col = static_cast<std::int32_t>(k % l.columns);
  const auto row = static_cast<std::int32_t>(k / l.columns);
  return {l.grid_x + col * l.pitch_x, l.grid_y + row * l.pitch_y,
          static_cast<std::int32_t>(l.cell)};
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Counts over the whole cascade, not the chosen stages, so the atlas title describes the full
// cascade even when only a few stages are drawn.
std::uint64_t weak_total(const tindrel::HaarClassifier& c) {
  std::uint64_t n = 0;
  for (const auto& s : c.stages) n += s.weak_classifiers.size();
  return n;
}

std::string title(const tindrel::HaarClassifier& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " window, " +
         plural(c.stages.size(), "stage", "stages") + ", " +
         plural(weak_total(c), "weak classifier", "weak classifiers");
}

// The net weight of `feature` at each window pixel: the sum of the weights of its rectangles
// that cover the pixel, upright or rotated as the feature is marked.
std::vector<std::int32_t> net_weights(const tindrel::HaarClassifier& c,
                                      const tindrel::HaarClassifierFeature& feature) {
  // Row-major, indexed y * width + x; draw_weak and weight_values read it in that order.
  std::vector<std::int32_t> net(std::size_t{c.width} * c.height, 0);
  // Overlapping rectangles add up: a weight of -1 over an area with 3 over its middle leaves 2 in
  // the middle and -1 around it. Cells outside the window are skipped, as they have no entry in
  // net.
  for (const auto& r : feature.rects)
    for (const Cell cell :
         picture::covered_cells(r.tl_x, r.tl_y, r.width, r.height, feature.tilted_in_file))
      if (cell.x >= 0 && cell.y >= 0 && cell.x < c.width && cell.y < c.height)
        net[static_cast<std::size_t>(cell.y) * c.width + static_cast<std::size_t>(cell.x)] +=
            r.weight;
  return net;
}

// covered_cells is not told the window's size, so its cells are clipped here before outlining, by
// the same bounds that net_weights applies.
std::vector<Cell> inside(const tindrel::HaarClassifier& c, std::vector<Cell> cells) {
  std::erase_if(cells, [&](Cell p) {
    return p.x < 0 || p.y < 0 || p.x >= c.width || p.y >= c.height;
  });
  return cells;
}

// Paints the base that the tints go over, so it has to run before draw_weak. The frame lies one
// pixel outside the window, in the margin or gap, and hides no window pixel. The picture
// underneath is drawn at g.cell pixels per source pixel, so it must have the window's size, which
// atlas checks.
void draw_window(Canvas& canvas, const tindrel::HaarClassifier& c, const Grid& g,
                 const std::optional<common::GreyImage>& under) {
  const std::int32_t cw = c.width * g.cell, ch = c.height * g.cell;
  canvas.outline({g.x - 1, g.y - 1, cw + 2, ch + 2}, kWindowFrame);
  if (under)
    canvas.draw(*under, g.x, g.y, g.cell);
  else
    canvas.fill({g.x, g.y, cw, ch}, {kPlainGrey, kPlainGrey, kPlainGrey});
}

// One weak classifier's first-split feature over the window: each pixel tinted by the sign of
// its net weight, more strongly the larger it is; with `outlines`, each rectangle outlined in
// the colour of its own weight's sign.
void draw_weak(Canvas& canvas, const tindrel::HaarClassifier& c, const Grid& g,
               const tindrel::HaarClassifierStageClassifier& weak, std::uint8_t alpha,
               bool outlines) {
  const std::vector<std::int32_t> net = net_weights(c, weak.feature);
  for (std::int32_t y = 0; y < c.height; ++y)
    for (std::int32_t x = 0; x < c.width; ++x) {
      const std::int32_t v = net[static_cast<std::size_t>(y) * c.width + x];
      // Pixels that no rectangle covers, or where the weights cancel out, keep the window's
      // background.
      if (v == 0) continue;
      // The strength grows with the net weight up to a cap: at alpha 150 a net weight of 1 gives
      // 150, and 2 gives 230 rather than 300. The cap also keeps the cast to 8 bits from wrapping.
      const std::int64_t a = std::min<std::int64_t>(230, std::int64_t{alpha} * std::abs(v));
      canvas.fill(g.square({x, y}), v > 0 ? kPositive : kNegative, static_cast<std::uint8_t>(a));
    }
  if (!outlines) return;
  // One pixel for cells below 16, then thicker with the cell: 24 gives 3.
  const std::int32_t thickness = std::max(1, g.cell / 8);
  for (const auto& r : weak.feature.rects) {
    if (r.weight == 0) continue;
    // Outlines go by each rectangle's own weight rather than the net one, so a rectangle still
    // shows where a stronger one of opposite sign covers it.
    const auto cells = inside(
        c, picture::covered_cells(r.tl_x, r.tl_y, r.width, r.height, weak.feature.tilted_in_file));
    picture::outline_cells(canvas, g, cells, r.weight > 0 ? kPositive : kNegative, thickness);
  }
}

// Moves x past the swatch and its text, so consecutive calls with the same x place entries side by
// side.
void legend_swatch(Canvas& canvas, std::int32_t& x, std::int32_t y, Colour c,
                   const std::string& text) {
  canvas.fill({x, y, 10, picture::kCapHeight}, c);
  x += 14;
  canvas.text(x, y, text, kDim);
  x += picture::text_width(text) + 14;
}

}  // namespace

// Makes one item per stage, marked by a weak index of -1, or one per weak classifier with
// per_weak. A stage without weak classifiers still gets a cell in the first case but none in the
// second, where a range of only such stages fails the check.
Layout atlas_layout(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  const Stages s = stage_range(c, o);
  const std::uint32_t cell = chosen_cell(c, o.cell, 120);
  std::vector<Layout::Item> items;
  for (std::uint32_t si = s.first; si <= s.last; ++si) {
    if (!o.per_weak) {
      items.push_back({si, -1});
      continue;
    }
    for (std::size_t wi = 0; wi < c.stages[si].weak_classifiers.size(); ++wi)
      items.push_back({si, static_cast<std::int64_t>(wi)});
  }
  QV_CHECK_MSG(!items.empty(), "stages " << s.first << " to " << s.last
                                         << " have no weak classifiers to draw");
  // Keeps room for the title when the grid is narrower than the text; with labels the picture is
  // at least 316 pixels wide.
  const std::int32_t min_width =
      o.labels ? 2 * kMargin + std::max(picture::text_width(title(c)), 300) : 0;
  Layout l = grid(c, o, cell, std::move(items), header_height(o.labels), 0, min_width);
  l.first_stage = s.first;
  l.last_stage = s.last;
  return l;
}

common::RgbImage atlas(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  const Layout l = atlas_layout(c, o);
  // One source pixel must match one window pixel, or the tints would not line up with the picture.
  // The unary plus makes the sizes print as numbers even if their type is character-sized.
  if (o.under)
    QV_CHECK_MSG(o.under->width() == c.width && o.under->height() == c.height,
                 "the picture under the atlas is not " << +c.width << " x " << +c.height);
  common::RgbImage img(l.width, l.height);
  Canvas canvas(img);
  canvas.fill({0, 0, canvas.width(), canvas.height()}, kBackground);
  if (o.labels) {
    canvas.text(kMargin, kMargin, title(c), kInk);
    std::int32_t x = kMargin;
    const std::int32_t y = kMargin + picture::kLineHeight + 2;
    legend_swatch(canvas, x, y, kPositive, "positive weight");
    legend_swatch(canvas, x, y, kNegative, "negative weight");
  }
  for (std::size_t k = 0; k < l.items.size(); ++k) {
    const Layout::Item item = l.items[k];
    const Grid g = cell_grid(l, k);
    const auto& stage = c.stages[item.stage];
    draw_window(canvas, c, g, o.under);
    // A single weak classifier gets a fixed tint and outlines; an item with -1 falls through to
    // the whole stage below.
    if (item.weak >= 0) {
      const auto& weak = stage.weak_classifiers[static_cast<std::size_t>(item.weak)];
      draw_weak(canvas, c, g, weak, 150, true);
      if (o.labels) {
        // Built by appending: g++ 12 at -O3 warns (-Wrestrict, falsely) about "s" + a string.
        std::string label = "s";
        label += std::to_string(item.stage);
        label += " w";
        label += std::to_string(item.weak);
        canvas.text(g.x, g.y - caption_height(true), label, kDim);
      }
      continue;
    }
    const std::size_t n = stage.weak_classifiers.size();
    // The tints of a stage's classifiers pile up in one window, so each gets fainter as their
    // number grows: 6 give 150, 9 give 100, and 100 are held at 24 so that they stay visible. An
    // empty stage is handled apart to avoid dividing by zero.
    const auto alpha = static_cast<std::uint8_t>(
        std::clamp<std::size_t>(n == 0 ? 150 : 900 / n, 24, 150));
    // Outlines stop after 6 classifiers, the same count at which the tint starts to fade.
    for (const auto& weak : stage.weak_classifiers) draw_weak(canvas, c, g, weak, alpha, n <= 6);
    if (o.labels)
      canvas.text(g.x, g.y - caption_height(true),
                  "stage " + std::to_string(item.stage) + ": " + std::to_string(n) + " weak",
                  kDim);
  }
  return img;
}

namespace {

// Room to the right of the maps for the gap, the bar and its labels. The label width depends on
// hi, so the layout must use the same maximum that weight_map later gives to the bar.
std::int32_t bar_room(double hi) {
  return kGap + kBarWidth + picture::colour_bar_label_width(0.0, hi, kBarLabels) + 4;
}

// Stage numbers count from 0 and include both ends, so all of a 25-stage cascade reads "stages
// 0-24 of 25".
std::string weight_title(const Layout& l, const tindrel::HaarClassifier& c) {
  return "weight map, stages " + std::to_string(l.first_stage) + "-" +
         std::to_string(l.last_stage) + " of " + std::to_string(c.stages.size());
}

constexpr const char* kWeightLegend = "|net rectangle weight| x leaf spread";

}  // namespace

// Returns one map of width * height values, or with per_stage one map per chosen stage, stored one
// after another in stage order. weight_map relies on this when it finds map k at k * area.
std::vector<double> weight_values(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  const Stages s = stage_range(c, o);
  const std::size_t area = std::size_t{c.width} * c.height;
  const std::size_t maps = o.per_stage ? s.last - s.first + 1u : 1u;
  std::vector<double> values(area * maps, 0.0);
  for (std::uint32_t si = s.first; si <= s.last; ++si) {
    // Without per_stage every stage adds into the same map.
    double* map = values.data() + (o.per_stage ? (si - s.first) * area : 0);
    for (const auto& weak : c.stages[si].weak_classifiers) {
      // With one leaf the spread would be 0, and with none there would be no minimum or maximum to
      // read.
      if (weak.leaf_values.size() < 2) continue;
      const auto [lo, hi] = std::minmax_element(weak.leaf_values.begin(), weak.leaf_values.end());
      // The spread is how far the classifier's output can swing. Leaves of -0.5 and 0.75 give
      // 1.25, so a pixel with a net weight of -2 gains 2.5.
      const double spread = *hi - *lo;
      const auto add = [&](const tindrel::HaarClassifierFeature& feature) {
        const std::vector<std::int32_t> net = net_weights(c, feature);
        for (std::size_t p = 0; p < area; ++p)
          if (net[p] != 0) map[p] += std::abs(static_cast<double>(net[p])) * spread;
      };
      // Without nodes the classifier's own feature counts. Otherwise the feature of each node is
      // added, each with the spread of the whole classifier, so a feature used by two nodes counts
      // twice.
      if (weak.nodes.empty()) {
        add(weak.feature);
        continue;
      }
      // A node whose index is past the end of the feature table adds nothing.
      for (const auto& node : weak.nodes)
        if (node.feature_index < c.features.size())
          add(c.features[static_cast<std::size_t>(node.feature_index)]);
    }
  }
  return values;
}

Layout weight_map_layout(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  const Stages s = stage_range(c, o);
  // A single map is drawn about twice as large as one of several: a window 24 wide gets a cell of
  // 10 instead of 5.
  const std::uint32_t cell = chosen_cell(c, o.cell, o.per_stage ? 120 : 240);
  std::vector<Layout::Item> items;
  if (o.per_stage)
    for (std::uint32_t si = s.first; si <= s.last; ++si) items.push_back({si, -1});
  else
    items.push_back({s.first, -1});
  // The copy switches off only the caption space inside grid. The header height still comes from
  // o.labels, so a single map keeps its title and legend.
  PictureOptions shape = o;
  if (!o.per_stage) shape.labels = false;  // a single map has no caption
  // The labels' width is fixed by the largest value, which the size query does not know: room
  // is made for the widest label a value of this cascade can have.
  const std::vector<double> values = weight_values(c, o);
  const double hi = values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  const std::int32_t min_width =
      o.labels ? 2 * kMargin + std::max(picture::text_width(kWeightLegend), 200) : 0;
  Layout l = grid(c, shape, cell, std::move(items), header_height(o.labels), bar_room(hi),
                  min_width);
  l.first_stage = s.first;
  l.last_stage = s.last;
  return l;
}

// Computes the values again after the layout has done so; equal options give an equal maximum, so
// the space reserved for the bar's labels fits what is drawn.
common::RgbImage weight_map(const tindrel::HaarClassifier& c, const PictureOptions& o) {
  const Layout l = weight_map_layout(c, o);
  const std::optional<heatmap::Lut> lut = palette_lut(o.palette);
  QV_CHECK_MSG(lut.has_value(), "unknown palette " << o.palette);
  const std::vector<double> values = weight_values(c, o);
  const double hi = values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  common::RgbImage img(l.width, l.height);
  Canvas canvas(img);
  canvas.fill({0, 0, canvas.width(), canvas.height()}, kBackground);
  if (o.labels) {
    canvas.text(kMargin, kMargin, weight_title(l, c), kInk);
    canvas.text(kMargin, kMargin + picture::kLineHeight + 2, kWeightLegend, kDim);
  }
  const std::size_t area = std::size_t{c.width} * c.height;
  const bool captions = o.labels && o.per_stage;
  for (std::size_t k = 0; k < l.items.size(); ++k) {
    const Grid g = cell_grid(l, k);
    // Item k and map k belong to the same stage because both are built in stage order from the
    // same range.
    const double* map = values.data() + k * area;
    for (std::int32_t y = 0; y < c.height; ++y)
      for (std::int32_t x = 0; x < c.width; ++x) {
        const double v = map[static_cast<std::size_t>(y) * c.width + x];
        // All maps share one maximum, so colours can be compared between stages. With hi at 10, a
        // value of 5 gives 127 and 10 gives 255; the min guards against rounding past the table's
        // end. If every value is 0, the first colour is used and nothing is divided by zero.
        const std::size_t index =
            hi > 0 ? std::min<std::size_t>(255, static_cast<std::size_t>(v * 255.0 / hi)) : 0;
        canvas.fill(g.square({x, y}), (*lut)[index]);
      }
    if (captions)
      canvas.text(g.x, g.y - caption_height(true), "stage " + std::to_string(l.items[k].stage),
                  kDim);
  }
  // The bar spans the first row of maps, from 0 to the largest value.
  const std::int32_t rows = static_cast<std::int32_t>((l.items.size() + l.columns - 1) / l.columns);
  // The right edge of the last column's windows, with its trailing gap taken off. It is measured
  // from the grid and not from the picture, which min_width may have made wider.
  const std::int32_t grid_right =
      l.grid_x + static_cast<std::int32_t>(std::min<std::size_t>(l.columns, l.items.size())) *
                     l.pitch_x - kGap;
  // Each pitch_y holds a caption, a window and a gap. The bar starts at grid_y, below the first
  // caption, so one caption and one gap come off, and it ends level with the last row's windows: 5
  // rows of 120 pixels without captions give 5 * 130 - 10 = 640.
  const std::int32_t bar_h = std::max(rows * l.pitch_y - kGap - caption_height(captions), 16);
  picture::colour_bar(canvas, {grid_right + kGap, l.grid_y, kBarWidth, bar_h}, *lut, 0.0, hi,
                      kBarLabels, kInk);
  return img;
}

// Each output pixel is the mean of the block of source pixels it covers. When enlarging, a block
// shrinks to one source pixel, which is then repeated. A target width or height of 0 skips the
// loops, and with them the divisions.
common::GreyImage area_resize(const common::GreyImage& src, std::uint32_t width,
                              std::uint32_t height) {
  // Every block holds at least one pixel, so an empty source would be read out of bounds.
  QV_CHECK_MSG(src.width() > 0 && src.height() > 0, "cannot resize an empty picture");
  common::GreyImage out(width, height);
  const std::uint64_t sw = src.width(), sh = src.height();
  for (std::uint32_t y = 0; y < height; ++y) {
    // Neighbouring blocks meet without overlap when shrinking, even if the sizes do not divide: 5
    // rows to 2 gives rows 0-1 and 2-4. The max keeps at least one row in a block when enlarging,
    // and y1 never exceeds the source height.
    const std::uint64_t y0 = y * sh / height, y1 = std::max(y0 + 1, (y + 1u) * sh / height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t x0 = x * sw / width, x1 = std::max(x0 + 1, (x + 1u) * sw / width);
      std::uint64_t sum = 0;
      for (std::uint64_t v = y0; v < y1; ++v)
        for (std::uint64_t u = x0; u < x1; ++u)
          sum += src.get(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      // Adding n / 2 rounds to nearest: a sum of 7 over 2 pixels gives 4. The mean of byte values
      // stays within 255, so the cast loses nothing.
      out.set(x, y, static_cast<std::uint8_t>((sum + n / 2) / n));
    }
  }
  return out;
}

}  // namespace quorvane::cascade_view
