// The multi-scale window scan: for every window size the grey frame is resized so that the
// window maps onto the cascade's own window, every position is evaluated, and the rectangles
// of each weak classifier that fires are painted into a drawing of that scale, which is then
// added, enlarged, into the drawing at the frame's resolution.
#include "tindrel/scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/check.h"
#include "common/log.h"
#include "common/resize.h"
#include "common/stopwatch.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

std::uint32_t saturate_u32(double v) noexcept {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t positions(std::uint32_t resized, std::uint8_t window) noexcept {
  return resized > window ? resized - window : 0;
}

// Sum of the integral image over rows y1+1…y2 and columns x1+1…x2, wrapping mod 2^32.
std::uint32_t compute_rect(const common::Array2D<std::uint32_t>& ii, std::uint32_t x1,
                           std::uint32_t y1, std::uint32_t x2, std::uint32_t y2) {
  return ii.at(y1, x1) + ii.at(y2, x2) - ii.at(y1, x2) - ii.at(y2, x1);
}

double compute_feature(const HaarClassifierFeature& f, const common::Array2D<std::uint32_t>& ii,
                       std::uint32_t x, std::uint32_t y) {
  double value = 0.0;
  for (const auto& r : f.rects) {
    const std::uint32_t x1 = x + r.tl_x;
    const std::uint32_t y1 = y + r.tl_y;
    const std::uint32_t x2 = x1 + r.width;
    const std::uint32_t y2 = y1 + r.height;
    value += static_cast<double>(r.weight) * static_cast<double>(compute_rect(ii, x1, y1, x2, y2));
  }
  return value;
}

void draw(const HaarClassifierFeature& f, Drawing& drawing, std::uint32_t x, std::uint32_t y) {
  for (const auto& r : f.rects) {
    for (std::uint32_t row = y + r.tl_y; row < y + r.tl_y + r.height; ++row)
      for (std::uint32_t col = x + r.tl_x; col < x + r.tl_x + r.width; ++col) {
        std::int32_t& cell = drawing.at(row, col);
        cell = wrapping_add(cell, r.weight);
      }
  }
}

double leaf_value(const HaarClassifierStageClassifier& w, std::size_t entry) {
  QV_CHECK_MSG(entry < w.leaf_values.size(), "a weak classifier has " << w.leaf_values.size()
                                                 << " leaf values, the scan needs entry "
                                                 << entry);
  return w.leaf_values[entry];
}

void evaluate_window(const HaarClassifier& c, const common::Array2D<std::uint32_t>& ii,
                     Drawing& drawing, std::uint32_t x, std::uint32_t y, WindowCounts& counts) {
  for (const auto& stage : c.stages) {
    double sum = 0.0;
    for (const auto& weak : stage.weak_classifiers) {
      const double value = compute_feature(weak.feature, ii, x, y);
      if (value < weak.threshold) {
        sum += leaf_value(weak, 0);
      } else {  // at least the threshold, or a NaN on either side
        const double contribution = leaf_value(weak, 1);
        draw(weak.feature, drawing, x, y);
        sum += contribution;
      }
    }
    if (sum < stage.treshold) {
      counts.rejected = wrapping_add(counts.rejected, 1);
      return;
    }
  }
  counts.accepted = wrapping_add(counts.accepted, 1);
}

void enlarge_into(const Drawing& scaled, Drawing& full, double scale) {
  for (std::uint32_t x = 0; x < full.cols(); ++x) {
    const std::uint32_t sx = saturate_u32(static_cast<double>(x) / scale);
    for (std::uint32_t y = 0; y < full.rows(); ++y) {
      const std::uint32_t sy = saturate_u32(static_cast<double>(y) / scale);
      std::int32_t& cell = full.at(y, x);
      cell = wrapping_add(cell, scaled.at(sy, sx));
    }
  }
}

}  // namespace

void scan_window(const HaarClassifier& c, const common::Array2D<std::uint32_t>& ii,
                 Drawing& drawing, const WindowGeometry& g, WindowCounts& counts) {
  for (std::uint32_t x = 0; x < g.x_range; ++x)
    for (std::uint32_t y = 0; y < g.y_range; ++y) evaluate_window(c, ii, drawing, x, y, counts);
}

std::string format_scale(double scale) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  QV_CHECK(ec == std::errc{});
  std::string s(buf, end);
  if (std::isfinite(scale) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

WindowGeometry window_geometry(const HaarClassifier& c, std::uint64_t window_size,
                               std::uint32_t frame_width, std::uint32_t frame_height) {
  WindowGeometry g;
  g.scale = static_cast<double>(window_size - 1) / static_cast<double>(c.width);
  g.new_width = saturate_u32(static_cast<double>(frame_width) / g.scale + 1.0);
  g.new_height = saturate_u32(static_cast<double>(frame_height) / g.scale + 1.0);
  g.x_range = positions(g.new_width, c.width);
  g.y_range = positions(g.new_height, c.height);
  return g;
}

std::uint64_t next_window_size(std::uint64_t window_size) noexcept {
  const float grown = static_cast<float>(window_size) * 1.2f;
  if (!(grown < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(grown);
}

std::uint64_t first_window_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t min_face_factor) {
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  const std::uint64_t size = frame_height / min_face_factor;
  const std::uint32_t limit = std::min(frame_width, frame_height);
  QV_CHECK_MSG(size >= 5 || size >= limit,
               "the first window size " << size << " (frame height " << frame_height
                                        << " / min_face_factor " << min_face_factor
                                        << ") is below 5: such sizes never grow");
  return size;
}

ScanDrawing scan_drawing(const HaarClassifier& c, const common::GreyImage& grey,
                         std::uint32_t min_face_factor, const common::Stopwatch& preprocessing) {
  const std::uint32_t w = grey.width();
  const std::uint32_t h = grey.height();
  std::uint64_t window_size = first_window_size(w, h, min_face_factor);
  ScanDrawing out{Drawing(h, w), {}};
  const std::uint64_t limit = std::min(w, h);
  std::int64_t total_ms = 0;
  QV_LOG_INFO(kTargetTindrel, "preprocessing: " << preprocessing.elapsed_ms() << "ms");

  while (window_size < limit) {
    const common::Stopwatch loop;
    const WindowGeometry g = window_geometry(c, window_size, w, h);
    const common::GreyImage resized = common::resize_catmull_rom(grey, g.new_width, g.new_height);
    const auto ii = HaarClassifier::integral_image(resized);
    Drawing scaled(g.new_height, g.new_width);
    QV_LOG_INFO(kTargetTindrel, "Window size: " << window_size << ' ' << format_scale(g.scale)
                                                << " (" << scaled.rows() << ", " << scaled.cols()
                                                << ')');
    scan_window(c, ii, scaled, g, out.counts);
    enlarge_into(scaled, out.full, g.scale);
    const std::int64_t ms = loop.elapsed_ms();
    QV_LOG_INFO(kTargetTindrel, "\ttook: " << ms << "ms");
    total_ms += ms;
    window_size = next_window_size(window_size);
  }
  QV_LOG_INFO(kTargetTindrel, "Looping took: " << total_ms);
  return out;
}

Outcome HaarClassifier::scan_image(common::RgbImage frame, const heatmap::Heatmap* heatmap,
                                   std::uint32_t min_face_factor) const {
  const common::Stopwatch preprocessing;
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  const common::GreyImage grey = common::to_grey(frame);
  frame = {};
  const ScanDrawing d = scan_drawing(*this, grey, min_face_factor, preprocessing);
  return finish_scan(d.full, d.counts, heatmap);
}

}  // namespace quorvane::tindrel
