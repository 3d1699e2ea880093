// Explanation pictures drawn with the library's canvas, so that the tool, the bindings and any
// host get the same page.
#include "cascade_view/explain_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "heatmap/heatmap.h"
#include "picture/canvas.h"

namespace quorvane::cascade_view {
namespace {

using picture::Canvas;
using picture::Colour;
using picture::Rect;

constexpr Colour kBackground{22, 22, 28};
constexpr Colour kInk{235, 235, 235};
constexpr Colour kDim{140, 140, 150};
// The weight colours of every cascade picture, so that the atlas and an explanation agree.
constexpr Colour kPositive = picture::kPositiveWeight;
constexpr Colour kNegative = picture::kNegativeWeight;
// The sums in white, since orange is a positive weight.
constexpr Colour kSum{240, 240, 240};
constexpr Colour kReject{240, 70, 60};
constexpr Colour kPass{90, 200, 120};
constexpr std::int32_t kMargin = 16;
constexpr std::int32_t kText = 2;  // font scale of the page's text

// The output is bounded by the buffer: a value too long for it, such as 1e100 with its 101 digits
// before the point, is cut to 63 characters instead of running over.
std::string fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The stage the page shows large: the one asked for, else the stopping (or last) stage run.
std::int32_t shown_stage(const tindrel::WindowTrace& t, std::int32_t stage) {
  // Gives -1 when no stage ran, so callers must test for that before they index. With 19 stages
  // run, a request for stage 22 falls back to 18.
  const auto run = static_cast<std::int32_t>(t.stages.size());
  if (stage >= 0 && stage < run) return stage;
  return run - 1;
}

// Draws the weak classifiers of stage `s` that fired over a window drawn at `grid`: the sum of
// their rectangles' weights per window pixel as a tint (positive orange, negative blue,
// stronger where more weight adds up), and, while there are few enough to tell apart, each
// rectangle's outline.
void draw_fired(Canvas& canvas, const picture::Grid& grid, const tindrel::WindowTrace& t,
                std::size_t s, std::int32_t cw, std::int32_t ch, std::uint8_t max_alpha,
                bool outlines) {
  constexpr std::uint32_t kOutlinedAtMost = 12;
  const tindrel::TraceStage& st = t.stages[s];
  // One signed sum per window pixel, row by row. Overlapping rectangles add up here before
  // anything is painted, so a weight of -1 over a whole area and +3 over its middle leave 2 in the
  // middle and -1 around it.
  std::vector<std::int64_t> weight(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
  std::uint32_t fired = 0;
  const auto cells_of = [](const tindrel::TraceRect& r, bool tilted) {
    return picture::covered_cells(static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                  static_cast<std::uint32_t>(r.width),
                                  static_cast<std::uint32_t>(r.height), tilted);
  };
  for (std::uint32_t n = st.first_node; n < st.first_node + st.node_count; ++n) {
    const tindrel::TraceNode& node = t.nodes[n];
    if (!node.fired) continue;
    ++fired;
    for (std::uint32_t k = node.first_rect; k < node.first_rect + node.rect_count; ++k) {
      const tindrel::TraceRect& r = t.rects[k];
      // This has to come before cells_of, whose casts would turn a negative size into a huge
      // unsigned one.
      if (r.width <= 0 || r.height <= 0) continue;
      // Cells outside the window are dropped, because an x past the right edge would otherwise
      // land in the next row of the sums and a y past the bottom outside the vector.
      for (const picture::Cell& cell : cells_of(r, node.tilted))
        if (cell.x >= 0 && cell.y >= 0 && cell.x < cw && cell.y < ch)
          weight[static_cast<std::size_t>(cell.y) * static_cast<std::size_t>(cw) +
                 static_cast<std::size_t>(cell.x)] += r.weight;
    }
  }
  // The largest absolute sum of this stage sets the scale, so tints compare within one stage and
  // not between stages. If it is 0 there is nothing to tint, and the loop below is skipped.
  std::int64_t most = 0;
  for (const std::int64_t v : weight) most = std::max(most, v < 0 ? -v : v);
  for (std::int32_t y = 0; y < ch && most > 0; ++y)
    for (std::int32_t x = 0; x < cw; ++x) {
      const std::int64_t v = weight[static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) +
                                    static_cast<std::size_t>(x)];
      if (v == 0) continue;
      // Even the faintest sum gets an alpha of 40 so that it stays visible, and the largest gets
      // max_alpha. With max_alpha 130 and most 3, a sum of 1 gives 40 + 90 * 1 / 3 = 70.
      const std::int64_t a = 40 + (max_alpha - 40) * (v < 0 ? -v : v) / most;
      canvas.fill(grid.square({x, y}), v > 0 ? kPositive : kNegative,
                  static_cast<std::uint8_t>(a));
    }
  // The limit counts fired nodes, so a tree with several fired nodes uses up more than one of the
  // twelve. The outlines need a second pass because this total, and the finished tint beneath
  // them, exist only now.
  if (!outlines || fired > kOutlinedAtMost) return;
  for (std::uint32_t n = st.first_node; n < st.first_node + st.node_count; ++n) {
    const tindrel::TraceNode& node = t.nodes[n];
    if (!node.fired) continue;
    for (std::uint32_t k = node.first_rect; k < node.first_rect + node.rect_count; ++k) {
      const tindrel::TraceRect& r = t.rects[k];
      if (r.width <= 0 || r.height <= 0 || r.weight == 0) continue;
      picture::outline_cells(canvas, grid, cells_of(r, node.tilted),
                             r.weight > 0 ? kPositive : kNegative, 1, 230);
    }
  }
}

// Counts nodes, not weak classifiers: a tree adds one for each of its nodes that fired.
std::uint32_t fired_count(const tindrel::WindowTrace& t, std::size_t s) {
  std::uint32_t n = 0;
  const tindrel::TraceStage& st = t.stages[s];
  for (std::uint32_t i = st.first_node; i < st.first_node + st.node_count; ++i)
    n += t.nodes[i].fired ? 1 : 0;
  return n;
}

// A walk through a weak classifier ends in one leaf, so counting the nodes whose leaf was taken
// counts the weak classifiers. The caption compares this with the node count to choose its
// wording.
std::uint32_t weak_count(const tindrel::WindowTrace& t, std::size_t s) {
  const tindrel::TraceStage& st = t.stages[s];
  std::uint32_t n = 0;
  for (std::uint32_t i = st.first_node; i < st.first_node + st.node_count; ++i)
    n += t.nodes[i].leaf_taken ? 1 : 0;
  return n;
}

}  // namespace

// The verdict decides which fields are read: a window of too low contrast has no sums to report,
// so it returns first. A rejected window's depth includes the stage that stopped it, hence the
// minus one: depth 19 reads as "passed 18".
std::string trace_summary(const tindrel::WindowTrace& t, std::size_t stage_count) {
  std::string s = "evaluated at level " + std::to_string(t.level) + " (scale " +
                  fixed(t.scale) + "), ";
  const tindrel::WindowRecord& r = t.record;
  if (r.verdict == tindrel::Verdict::LowContrast)
    return s + "too flat to evaluate: no stage ran";
  if (r.verdict == tindrel::Verdict::Accepted)
    return s + "passed all " + std::to_string(stage_count) + " stages; last stage: sum " +
           fixed(r.sum) + " above threshold " + fixed(r.threshold);
  return s + "passed " + std::to_string(r.depth - 1) + " of " + std::to_string(stage_count) +
         " stages; stage " + std::to_string(r.stage) + ": sum " + fixed(r.sum) +
         " below threshold " + fixed(r.threshold);
}

// All sizes are worked out before the page is allocated, and the drawing then follows the same
// numbers from top to bottom: title and summary, the large window beside the chart, then the small
// panels. A change to the position or height of one block must therefore also go into panels_top
// and page_h.
common::RgbImage explain_picture(const tindrel::HaarClassifier& c, const tindrel::WindowTrace& t,
                                 const common::GreyImage& window, std::int32_t stage) {
  const std::int32_t cw = c.width, ch = c.height;
  // Whole pixels per window pixel, aiming at 288 for the longer side but never below 4: a 24 x 24
  // window gets 12, a 100 x 100 one gets 4 and grows to 400. The small panels aim at 72 in the
  // same way. The longer side must be above zero, as it is the divisor.
  const std::int32_t cell = std::max(4, 288 / std::max(cw, ch));
  const std::int32_t small = std::max(2, 72 / std::max(cw, ch));
  const std::int32_t line = picture::text_height(kText) + 6;
  const std::int32_t main_w = cw * cell, main_h = ch * cell;
  const std::int32_t chart_w = 460, chart_label = 8 * picture::kAdvance * kText;

  const auto run = static_cast<std::int32_t>(t.stages.size());
  const std::string title = "window (" + std::to_string(t.box.x) + ", " + std::to_string(t.box.y) +
                            ") " + std::to_string(t.box.width) + " x " +
                            std::to_string(t.box.height) + (t.exact ? "" : " (nearest evaluated)") +
                            (t.norm != 1.0 ? ", normalisation " + picture::number_label(t.norm) : "");
  const std::string summary = trace_summary(t, c.stages.size());
  std::int32_t page_w = kMargin + main_w + 2 * kMargin + chart_label + chart_w + kMargin;
  // The page widens for a long title or summary, and the panels below then use the extra width,
  // since per_row is derived from the final page_w.
  page_w = std::max({page_w, 2 * kMargin + picture::text_width(title, kText),
                     2 * kMargin + picture::text_width(summary, kText)});
  const std::int32_t panel_w = cw * small, panel_h = ch * small + line;
  // Each panel takes its own width plus one margin, after the left margin is set aside. A page 980
  // wide with panels of 72 fits (980 - 16) / 88 = 10 in a row. At least one is kept, so the
  // divisions by per_row are valid even for a very wide panel.
  const std::int32_t per_row = std::max(1, (page_w - kMargin) / (panel_w + kMargin));
  // Rounds up, so that a partly filled row still gets its height: 25 stages at 10 in a row need 3
  // rows, and no stages need none.
  const std::int32_t panel_rows = (run + per_row - 1) / per_row;
  const std::int32_t top = kMargin + 2 * line + 8;
  const std::int32_t panels_top = top + line + main_h + 2 * line + kMargin;
  const std::int32_t page_h =
      panels_top + (run > 0 ? line + panel_rows * (panel_h + kMargin) : 0) + kMargin;

  common::RgbImage page(static_cast<std::uint32_t>(page_w), static_cast<std::uint32_t>(page_h));
  Canvas canvas(page);
  canvas.fill({0, 0, page_w, page_h}, kBackground);
  canvas.text(kMargin, kMargin, title, kInk, kText);
  canvas.text(kMargin, kMargin + line, summary,
              t.record.verdict == tindrel::Verdict::Accepted ? kPass : kReject, kText);

  // The window large, with the shown stage's firing weak classifiers.
  const std::int32_t shown = shown_stage(t, stage);
  // The window and the chart both start one text line below top, which leaves that line for their
  // captions.
  const picture::Grid grid{kMargin, top + line, cell};
  std::string caption = "no stage ran";
  if (shown >= 0) {
    const auto s = static_cast<std::size_t>(shown);
    const std::uint32_t weak = weak_count(t, s), nodes = t.stages[s].node_count;
    // Trees fire node by node: count nodes when a weak classifier took more than one.
    caption = "stage " + std::to_string(shown) + ": " + std::to_string(fired_count(t, s)) +
              " of " + std::to_string(nodes) + (nodes == weak ? " fired" : " nodes fired");
  }
  canvas.text(kMargin, top, caption, kInk, kText);
  canvas.draw(window, grid.x, grid.y, cell);
  if (shown >= 0) draw_fired(canvas, grid, t, static_cast<std::size_t>(shown), cw, ch, 130, true);
  // The frame lies one pixel outside the picture so that it covers none of the window's own
  // pixels.
  canvas.outline({grid.x - 1, grid.y - 1, main_w + 2, main_h + 2}, kDim);
  const std::int32_t legend_y = grid.y + main_h + 8;
  canvas.fill({kMargin, legend_y + 2, 10 * kText, 5 * kText}, kPositive);
  canvas.text(kMargin + 14 * kText, legend_y, "weight > 0", kInk, kText);
  // The two trailing blanks in the measured text are the gap between the two legend entries.
  const std::int32_t neg_x = kMargin + 14 * kText + picture::text_width("weight > 0  ", kText);
  canvas.fill({neg_x, legend_y + 2, 10 * kText, 5 * kText}, kNegative);
  canvas.text(neg_x + 14 * kText, legend_y, "weight < 0", kInk, kText);

  // Every stage's sum against its threshold.
  const Rect chart{kMargin + main_w + 2 * kMargin + chart_label, top + line, chart_w, main_h};
  // Both series have one entry for each stage of the cascade, which keeps their indices aligned.
  // Stages that were not reached still show their threshold, while their sum is NaN and must stay
  // out of the range below.
  std::vector<double> thresholds, sums;
  for (std::size_t s = 0; s < c.stages.size(); ++s) {
    thresholds.push_back(s < t.stages.size() ? t.stages[s].threshold : c.stages[s].treshold);
    sums.push_back(s < t.stages.size() ? t.stages[s].sum : std::nan(""));
  }
  // Starting from 0 keeps zero inside the plotted range even when all values share one sign.
  double lo = 0.0, hi = 0.0;
  for (const double v : thresholds) lo = std::min(lo, v), hi = std::max(hi, v);
  for (const double v : sums)
    if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  // Adds 8 percent at both ends: values from -2 to 3 are plotted from -2.4 to 3.4. The tiny
  // constant keeps hi above lo when all values are 0, since row_of divides by their difference.
  const double pad = (hi - lo) * 0.08 + 1e-9;
  lo -= pad;
  hi += pad;
  canvas.text(chart.x, top, "stage sums", kSum, kText);
  canvas.text(chart.x + picture::text_width("stage sums ", kText), top, "and thresholds", kDim,
              kText);
  canvas.outline({chart.x - 1, chart.y - 1, chart.w + 2, chart.h + 2}, kDim);
  // Rows grow downwards, so the value is subtracted from the bottom row: in a chart 288 high, lo
  // falls on chart.y + 287 and hi on chart.y.
  const auto row_of = [&](double v) {
    return chart.y + chart.h - 1 -
           static_cast<std::int32_t>(std::lround((v - lo) / (hi - lo) * (chart.h - 1)));
  };
  // Spreads the stages from the left edge to the right one: of 25 stages in a width of 460, stage
  // 18 is at 459 * 18 / 24 = 344. A single stage goes in the middle, as n - 1 would be a zero
  // divisor.
  const auto col_of = [&](std::size_t i) {
    const std::size_t n = c.stages.size();
    return n > 1 ? chart.x + static_cast<std::int32_t>(std::int64_t{chart.w - 1} *
                                                       static_cast<std::int64_t>(i) /
                                                       static_cast<std::int64_t>(n - 1))
                 : chart.x + chart.w / 2;
  };
  if (lo < 0.0 && hi > 0.0)
    for (std::int32_t x = chart.x; x < chart.x + chart.w; x += 4)
      canvas.fill({x, row_of(0.0), 2, 1}, kDim);
  // Taking the padding off again labels the real extremes of the data and not the edges of the
  // chart. The text is right-aligned, ending 6 pixels before the chart.
  for (const double v : {lo + pad, hi - pad}) {
    const std::string label = picture::number_label(std::round(v * 100) / 100);
    canvas.text(chart.x - 6 - picture::text_width(label, kText), row_of(v) - picture::kCapHeight * kText / 2, label,
                kDim, kText);
  }
  // The thresholds are drawn first so that the sums lie on top where the lines cross.
  picture::line_chart(canvas, chart, thresholds, lo, hi, kDim);
  picture::line_chart(canvas, chart, sums, lo, hi, kSum);
  // Only stages that ran are marked, so no NaN reaches row_of. The offset of 2 centres the 5 x 5
  // square on its point.
  for (std::size_t s = 0; s < t.stages.size(); ++s) {
    const Colour mark = t.stages[s].passed ? kPass : kReject;
    canvas.fill({col_of(s) - 2, row_of(t.stages[s].sum) - 2, 5, 5}, mark);
  }
  if (t.record.verdict == tindrel::Verdict::Rejected && t.record.stage >= 0) {
    const std::int32_t x = col_of(static_cast<std::size_t>(t.record.stage));
    for (std::int32_t y = chart.y; y < chart.y + chart.h; y += 3) canvas.fill({x, y, 1, 2}, kReject);
    const std::string label = "stage " + std::to_string(t.record.stage) + " rejects";
    // Near the right edge the label moves left, over the dashed line if need be, so that it ends
    // inside the chart.
    const std::int32_t lx = std::min(x + 6, chart.x + chart.w - picture::text_width(label, kText));
    canvas.text(lx, chart.y + 4, label, kReject, kText);
  }
  // The test for an empty cascade keeps the unsigned size from wrapping round at 0 - 1; the label
  // then reads "0".
  const std::string last = std::to_string(c.stages.size() - (c.stages.empty() ? 0 : 1));
  canvas.text(chart.x, chart.y + chart.h + 6, "0", kDim, kText);
  canvas.text(chart.x + chart.w - picture::text_width(last, kText), chart.y + chart.h + 6, last,
              kDim, kText);
  canvas.text(chart.x + chart.w / 2 - picture::text_width("stage", kText) / 2,
              chart.y + chart.h + 6, "stage", kDim, kText);

  // Every stage run, small.
  if (run > 0) {
    canvas.text(kMargin, panels_top, "weak classifiers that fired, stage by stage", kInk, kText);
    for (std::int32_t s = 0; s < run; ++s) {
      // Panels fill row by row: with 10 in a row, stage 12 is in column 2 of row 1, both counted
      // from 0.
      const std::int32_t px = kMargin + (s % per_row) * (panel_w + kMargin);
      const std::int32_t py = panels_top + line + (s / per_row) * (panel_h + kMargin);
      const bool passed = t.stages[static_cast<std::size_t>(s)].passed;
      canvas.text(px, py, std::to_string(s) + (passed ? " ok" : " no"), passed ? kPass : kReject,
                  kText);
      const picture::Grid g{px, py + line, small};
      canvas.draw(window, g.x, g.y, small);
      // Tint only: at this scale outlines would hide the pixels beneath them.
      draw_fired(canvas, g, t, static_cast<std::size_t>(s), cw, ch, 120, false);
      canvas.outline({g.x - 1, g.y - 1, panel_w + 2, ch * small + 2}, passed ? kPass : kReject,
                     s == shown ? 2 : 1);
    }
  }
  return page;
}

// The buffer must hold 3 * width * height bytes with no padding between rows. Drawing happens on a
// copy, and the caller's pixels change only in the final copy back, so an exception on the way
// leaves them as they were.
void draw_windows(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                  std::span<const tindrel::WindowRecord> windows, std::int32_t min_depth,
                  std::int32_t max_depth) {
  common::RgbImage image = common::RgbImage::from_samples(
      width, height, std::vector<std::uint8_t>(rgb, rgb + std::size_t{3} * width * height));
  Canvas canvas(image);
  const heatmap::Heatmap viridis(heatmap::ColorMaps::Viridis);
  const auto& lut = viridis.lut();
  std::vector<const tindrel::WindowRecord*> order;
  for (const auto& w : windows) order.push_back(&w);
  // Deeper windows are drawn later and so stay visible over shallower ones; equal depths keep the
  // order they came in. Sorting pointers leaves the caller's records untouched.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->depth < b->depth; });
  // At least 1, so that an empty range does not divide by zero. Depths outside the range are
  // clamped to the end colours. For a range of 0 to 25, depth 18 gives 0.72 and, in a table of
  // 256, entry 184.
  const double span = std::max(1, max_depth - min_depth);
  for (const auto* w : order) {
    const double f = std::clamp((w->depth - min_depth) / span, 0.0, 1.0);
    const Colour c = lut[static_cast<std::size_t>(std::lround(f * static_cast<double>(lut.size() - 1)))];
    const bool accepted = w->verdict == tindrel::Verdict::Accepted;
    canvas.outline({w->box.x, w->box.y, w->box.width, w->box.height}, c, accepted ? 2 : 1,
                   accepted ? picture::kOpaque : std::uint8_t{180});
  }
  // The legend: what the colours mean. Depths are whole stages, so the labels are too: as many
  // evenly spaced ones as divide the range and fit a line apart.
  const std::int32_t bar_h = std::min<std::int32_t>(140, static_cast<std::int32_t>(height) / 2);
  const std::int32_t depth_span = max_depth - min_depth;
  // The largest divisor that fits wins, as later values of k overwrite earlier ones. A span of 25
  // can only take 5, giving the labels 0, 5, 10, 15, 20 and 25. A span with no divisor up to 10
  // keeps a single step, so only its two ends are labelled.
  int steps = 1;
  for (int k = 2; k <= 10; ++k)
    if (depth_span > 0 && depth_span % k == 0 && (bar_h - 3) / k >= picture::kLineHeight)
      steps = k;
  const std::string title = "stages run";
  const std::int32_t bar_x = 9, bar_w = 14, bar_y = 10 + picture::kLineHeight;
  // Wide enough for the bar with its labels or for the title, whichever is wider. The label count
  // passed here must equal the one given to colour_bar, or the labels may not fit the panel.
  const std::int32_t panel_w =
      std::max(bar_x + bar_w + picture::colour_bar_label_width(min_depth, max_depth, steps + 1),
               8 + picture::text_width(title)) +
      8;
  const Rect panel{static_cast<std::int32_t>(width) - panel_w - 8, 8, panel_w,
                   bar_y + bar_h + 8};
  canvas.fill(panel, kBackground, 200);
  canvas.text(panel.x + 8, panel.y + 6, title, kInk);
  picture::colour_bar(canvas, {panel.x + bar_x, panel.y + bar_y, bar_w, bar_h - 2}, lut,
                      min_depth, max_depth, steps + 1, kInk);
  std::copy(image.samples().begin(), image.samples().end(), rgb);
}

}  // namespace quorvane::cascade_view
