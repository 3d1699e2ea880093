#include "tindrel/flat_cascade.h"

#include <limits>

#include "common/check.h"

namespace quorvane::tindrel {

FlatCascade::FlatCascade(const HaarClassifier& c, std::size_t ii_stride_,
                         std::size_t diff_stride_)
    : ii_stride(ii_stride_), diff_stride(diff_stride_) {
  const auto i32 = [](std::size_t v) {
    QV_CHECK_MSG(v <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                 "a rectangle offset of " << v << " does not fit 32 bits");
    return static_cast<std::int32_t>(v);
  };
  stages.reserve(c.stages.size());
  for (const auto& s : c.stages) {
    stages.push_back({static_cast<std::uint32_t>(weak.size()),
                      static_cast<std::uint32_t>(s.weak_classifiers.size()), s.treshold});
    for (const auto& w : s.weak_classifiers) {
      FlatWeak f{static_cast<std::uint32_t>(rects.size()),
                 static_cast<std::uint32_t>(w.feature.rects.size()),
                 w.threshold,
                 w.leaf_values.size() > 0 ? w.leaf_values[0] : 0.0,
                 w.leaf_values.size() > 1 ? w.leaf_values[1] : 0.0,
                 w.leaf_values.size() < 2,
                 &w};
      for (const auto& r : w.feature.rects) {
        const std::size_t x1 = r.tl_x, y1 = r.tl_y;
        const std::size_t x2 = x1 + r.width, y2 = y1 + r.height;
        if (x2 > c.width || y2 > c.height) f.checked = true;
        rects.push_back({{i32(y1 * ii_stride + x1), i32(y2 * ii_stride + x2),
                          i32(y1 * ii_stride + x2), i32(y2 * ii_stride + x1)},
                         {i32(y1 * diff_stride + x1), i32(y1 * diff_stride + x2),
                          i32(y2 * diff_stride + x1), i32(y2 * diff_stride + x2)},
                         static_cast<double>(r.weight),
                         r.weight});
      }
      weak.push_back(f);
    }
  }
}

}  // namespace quorvane::tindrel
