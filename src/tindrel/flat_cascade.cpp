// The cascade laid out for the kernels: contiguous stages, stumps and rectangles, with the
// rectangles' corner offsets made for each row stride.
#include "tindrel/flat_cascade.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/check.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

// For an integer V, V < t exactly when V < ceil(t), so V reaches t when V > ceil(t) − 1. A NaN
// threshold is always reached, +inf never; the bound is held in the 32-bit range.
std::int32_t fire_above(double t) {
  if (std::isnan(t)) return std::numeric_limits<std::int32_t>::min();
  const double b = std::ceil(t) - 1.0;
  if (b >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (b <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(b);
}

}  // namespace

FlatCascade::FlatCascade(const HaarClassifier& c) {
  double largest_value = 0.0;
  // Kept as long as the engine: room for exactly what it holds, not what doubling leaves.
  std::size_t weak_count = 0, rect_count = 0;
  for (const auto& s : c.stages) {
    weak_count += s.weak_classifiers.size();
    for (const auto& w : s.weak_classifiers) rect_count += w.feature.rects.size();
  }
  stages.reserve(c.stages.size());
  weak.reserve(weak_count);
  rects.reserve(rect_count);
  for (const auto& s : c.stages) {
    stages.push_back({static_cast<std::uint32_t>(weak.size()),
                      static_cast<std::uint32_t>(s.weak_classifiers.size()), s.treshold});
    for (const auto& w : s.weak_classifiers) {
      FlatWeak f{0,
                 static_cast<std::uint32_t>(w.feature.rects.size()),
                 w.threshold,
                 w.leaf_values.size() > 0 ? w.leaf_values[0] : 0.0,
                 w.leaf_values.size() > 1 ? w.leaf_values[1] : 0.0,
                 fire_above(w.threshold),
                 w.leaf_values.size() < 2,
                 &w};
      double bound = 0.0;  // largest possible |feature value|
      for (const auto& r : w.feature.rects) {
        if (r.tl_x + r.width > c.width || r.tl_y + r.height > c.height) f.checked = true;
        bound += std::fabs(static_cast<double>(r.weight)) * 255.0 * r.width * r.height;
      }
      largest_value = std::max(largest_value, bound);
      any_checked |= f.checked;
      weak.push_back(f);
    }
  }
  fits_int32 = largest_value < 2147483647.0;
  std::uint64_t cell_bound = 0;
  for (const auto& w : weak)
    for (const auto& r : w.source->feature.rects)
      cell_bound += static_cast<std::uint64_t>(std::abs(std::int32_t{r.weight})) *
                    (r.width % kWideLanes == 0 ? 2 : 1);
  cells_fit_int16 = cell_bound <= 32767;
  if (!weak.empty()) {
    min_rects = max_rects = weak.front().rect_count;
    for (const auto& f : weak) {
      min_rects = std::min(min_rects, f.rect_count);
      max_rects = std::max(max_rects, f.rect_count);
    }
  }
  for (auto& f : weak) {
    f.first_rect = static_cast<std::uint32_t>(rects.size());
    for (const auto& r : f.source->feature.rects) {
      FlatRect fr{};
      fr.weight = static_cast<double>(r.weight);
      fr.weight_i = r.weight;
      fr.x1 = r.tl_x;
      fr.y1 = r.tl_y;
      fr.x2 = static_cast<std::uint16_t>(r.tl_x + r.width);
      fr.y2 = static_cast<std::uint16_t>(r.tl_y + r.height);
      max_x2_ = std::max<std::uint32_t>(max_x2_, fr.x2);
      max_y2_ = std::max<std::uint32_t>(max_y2_, fr.y2);
      rects.push_back(fr);
    }
  }
}

std::size_t FlatCascade::max_stride() const noexcept {
  // The largest offset is max_y2 · stride + max_x2.
  constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
  return (limit - max_x2_) / (std::size_t{max_y2_} + 1);
}

void FlatCascade::set_paint_stages(std::uint32_t first, std::uint32_t last) noexcept {
  for (std::size_t i = 0; i < stages.size(); ++i) stages[i].paints = i >= first && i <= last;
}

void FlatCascade::set_stride(std::size_t s) {
  QV_CHECK_MSG(s <= max_stride(),
               "a row stride of " << s << " is too wide for 32-bit rectangle offsets");
  stride = s;
  corners_for(s, corners);
}

void FlatCascade::corners_for(std::size_t s, std::vector<RectCorners>& out) const {
  const auto at = [s](std::uint32_t y, std::uint32_t x) {
    return static_cast<std::int32_t>(y * s + x);
  };
  out.resize(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const FlatRect& r = rects[i];
    out[i] = {{at(r.y1, r.x1), at(r.y2, r.x2), at(r.y1, r.x2), at(r.y2, r.x1)}};
  }
}

}  // namespace quorvane::tindrel
