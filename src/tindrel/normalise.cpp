#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/check.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

common::GreyImage to_grey_result(const Drawing& drawing, std::int32_t max, std::int32_t min) {
  common::GreyImage grey(drawing.cols(), drawing.rows());
  const auto out = grey.samples();
  const auto in = drawing.values();
  // The range fits 64 bits whatever the drawing holds, so nothing here wraps.
  const std::int64_t range = std::int64_t{max} - min;
  const double step = static_cast<double>(range) / 256.0;
  const std::int64_t divisor = step > 1.0 ? static_cast<std::int64_t>(std::ceil(step)) : 1;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::int64_t v = (std::int64_t{in[i]} - min) / divisor;
    out[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(v, 255));
  }
  return grey;
}

}  // namespace

common::GreyImage normalise_drawing(const Drawing& drawing) {
  return to_grey_result(drawing, drawing.max(), drawing.min());
}

Outcome finish_scan(const Drawing& drawing, const WindowCounts& counts,
                    const heatmap::Heatmap* heatmap) {
  const common::Stopwatch postprocessing;
  QV_CHECK_MSG(!drawing.empty(), "a " << drawing.cols() << " x " << drawing.rows()
                                      << " frame has no drawing values to normalise");
  const std::int32_t max = drawing.max();
  const std::int32_t min = drawing.min();
  QV_LOG_INFO(kTargetTindrel, "Maximum pixel value in drawing: " << max << " / min: " << min);
  QV_LOG_INFO(kTargetTindrel,
              "Count accepted/rejected windows: " << counts.accepted << '/' << counts.rejected);
  common::GreyImage grey = to_grey_result(drawing, max, min);
  QV_LOG_INFO(kTargetTindrel, "postprocessing: " << postprocessing.elapsed_ms() << "ms");
  if (heatmap == nullptr) return Outcome{std::move(grey)};
  const common::Stopwatch colouring;
  Outcome out{heatmap->convert_image(std::move(grey))};
  QV_LOG_INFO(kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  return out;
}

}  // namespace quorvane::tindrel
