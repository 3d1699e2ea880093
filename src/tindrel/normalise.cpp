#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/check.h"
#include "common/cpu_dispatch.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

// Shifts by the minimum, divides by the rounded-up range step when the range is wider than 256,
// and holds the sample at 255. The range fits 64 bits whatever the drawing holds, so nothing
// here wraps.
QV_VECTOR_CLONES void grey_samples(const std::int32_t* in,
                                                                    std::uint8_t* out,
                                                                    std::size_t n,
                                                                    std::int32_t max,
                                                                    std::int32_t min) {
  const std::int64_t range = std::int64_t{max} - min;
  const double step = static_cast<double>(range) / 256.0;
  if (!(step > 1.0)) {
    // range ≤ 256: every shifted value is at most 256 and fits 32 bits.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = static_cast<std::uint32_t>(in[i]) - static_cast<std::uint32_t>(min);
      out[i] = static_cast<std::uint8_t>(v < 255u ? v : 255u);
    }
    return;
  }
  // Integer division of a value below 2^32 by the divisor: the quotients that matter are below
  // 256, where a double quotient truncates to the same integer (40 bits of 53 are used).
  const double divisor = std::ceil(step);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) - static_cast<std::uint32_t>(min);
    const double q = static_cast<double>(v) / divisor;
    out[i] = static_cast<std::uint8_t>(q < 255.0 ? static_cast<int>(q) : 255);
  }
}

common::GreyImage to_grey_result(const Drawing& drawing, std::int32_t max, std::int32_t min) {
  common::GreyImage grey(drawing.cols(), drawing.rows());
  grey_samples(drawing.data(), grey.samples().data(), drawing.size(), max, min);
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
