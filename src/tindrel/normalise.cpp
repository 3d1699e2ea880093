// The drawing as palette indices: the per-frame normalisation of the plain scan, the fixed and
// zero-centred colour scales, and the depth view.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/check.h"
#include "common/cpu_dispatch.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;
// Needed by fixed_indices, where an offset of up to 64 bits is multiplied by 255; __extension__
// keeps pedantic builds quiet about the non-standard type.
__extension__ using Wide = unsigned __int128;

// Shifts by the minimum, divides by the rounded-up range step when the range is wider than 256,
// and holds the sample at 255. The range fits 64 bits whatever the drawing holds, so nothing
// here wraps.
[[gnu::always_inline]] inline void frame_indices_body(const std::int32_t* in, std::uint8_t* out,
                                                      std::size_t n, std::int32_t max,
                                                      std::int32_t min) {
  // Widening max first matters: the full int32 range is 4294967295, which a 32-bit signed
  // subtraction could not hold.
  const std::int64_t range = std::int64_t{max} - min;
  const double step = static_cast<double>(range) / 256.0;
  // A range of exactly 256 gives step 1.0 and stays undivided, so offset 256 is held at 255. A
  // range of 257 takes the division below with divisor 2, and its top sample becomes 128.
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
    // Unsigned subtraction yields the true offset even where the signed difference would overflow,
    // provided min is not above the sample.
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) - static_cast<std::uint32_t>(min);
    const double q = static_cast<double>(v) / divisor;
    // Rounding the step up can leave the top indices unused: range 1000 gives step 3.90625 and
    // divisor 4, so the maximum maps to 250. The cap matters for wide ranges, where the quotient
    // can reach 255 and a fraction.
    out[i] = static_cast<std::uint8_t>(q < 255.0 ? static_cast<int>(q) : 255);
  }
}

using FrameIndicesFn = void (*)(const std::int32_t*, std::uint8_t*, std::size_t, std::int32_t,
                                std::int32_t);

void frame_indices_portable(const std::int32_t* in, std::uint8_t* out, std::size_t n,
                            std::int32_t max, std::int32_t min) {
  frame_indices_body(in, out, n, max, min);
}

#if QV_HAVE_AVX2_COPIES
// The shared body is force-inlined here so that it is compiled with this function's target
// instructions; the arithmetic stays the same in each variant.
QV_TARGET_AVX2 void frame_indices_avx2(const std::int32_t* in, std::uint8_t* out, std::size_t n,
                                       std::int32_t max, std::int32_t min) {
  frame_indices_body(in, out, n, max, min);
}
#endif

#if QV_HAVE_AVX512_COPIES
QV_TARGET_AVX512 void frame_indices_avx512(const std::int32_t* in, std::uint8_t* out,
                                           std::size_t n, std::int32_t max, std::int32_t min) {
  frame_indices_body(in, out, n, max, min);
}
#endif

// The array size counts the same two macros that guard the entries, so another variant needs both
// its entry and its term in the sum. The portable entry pairs with cpu_any and has no guard, so it
// is in each build.
common::KernelFamily<FrameIndicesFn, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_frame_indices(
    "normalisation", {{
#if QV_HAVE_AVX512_COPIES
                         {"avx512", common::cpu_has_avx512, frame_indices_avx512},
#endif
#if QV_HAVE_AVX2_COPIES
                         {"avx2", common::cpu_has_avx2, frame_indices_avx2},
#endif
                         {"portable", common::cpu_any, frame_indices_portable},
                     }});

// max and min come from the caller, so finish_scan can log the same values it normalises with.
common::GreyImage to_grey_result(const Drawing& drawing, std::int32_t max, std::int32_t min) {
  common::GreyImage grey(drawing.cols(), drawing.rows());
  frame_indices(drawing.data(), grey.samples().data(), drawing.size(), max, min);
  return grey;
}

}  // namespace

common::KernelChoice& normalisation_choice() noexcept { return g_frame_indices; }

void frame_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int32_t max,
                   std::int32_t min) {
  g_frame_indices.get()(in, out, n, max, min);
}

void fixed_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int64_t lo,
                   std::int64_t hi) {
  // Besides rejecting a reversed range, this keeps span above zero for the division and meets
  // std::clamp's requirement that lo not exceed hi.
  QV_CHECK_MSG(lo < hi, "a fixed colour range needs LO < HI, not " << lo << " … " << hi);
  // hi − lo and the offsets below can exceed the signed range; unsigned arithmetic keeps them.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t v = std::clamp<std::int64_t>(in[i], lo, hi);
    const std::uint64_t d = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo);
    // After clamping, d is at most span, so the result stays within 0 … 255 and hi maps to exactly
    // 255. With lo = 0 and hi = 1000, a sample of 500 gives 127500 / 1000 = 127.
    out[i] = static_cast<std::uint8_t>(static_cast<Wide>(d) * 255u / span);
  }
}

void zero_centre_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int32_t max,
                         std::int32_t min) {
  // The larger magnitude scales both signs alike, so zero stays at 128. llabs works in 64 bits,
  // where the magnitude of the lowest int32 still fits.
  const std::int64_t m = std::max(std::llabs(min), std::llabs(max));
  // Both extremes are zero, so the drawing is flat: fill with the centre index and avoid dividing
  // by zero.
  if (m == 0) {
    std::fill_n(out, n, std::uint8_t{128});
    return;
  }
  // Division truncates towards zero: with m = 100, -50 gives 128 - 63 = 65. The ends -m and m map
  // to 1 and 255, so index 0 is not used.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(128 + std::int64_t{in[i]} * 127 / m);
}

void depth_indices(const std::int32_t* depth, std::uint8_t* out, std::size_t n,
                   std::size_t stage_count) {
  // With no stages there is no scale to divide by, so the whole view is index 0.
  if (stage_count == 0) {
    std::fill_n(out, n, std::uint8_t{0});
    return;
  }
  const auto stages = static_cast<std::int64_t>(stage_count);
  for (std::size_t i = 0; i < n; ++i) {
    // Clamping keeps negative depths at 0 and anything past the last stage at 255; with 20 stages,
    // depth 5 gives 1275 / 20 = 63.
    const std::int64_t d = std::clamp<std::int64_t>(depth[i], 0, stages);
    out[i] = static_cast<std::uint8_t>(d * 255 / stages);
  }
}

common::GreyImage normalise_drawing(const Drawing& drawing) {
  return to_grey_result(drawing, drawing.max(), drawing.min());
}

Outcome finish_scan(const Drawing& drawing, const WindowCounts& counts,
                    const heatmap::Heatmap* heatmap) {
  // Started before the extremes are fetched, so the logged time includes that work as well as the
  // normalisation.
  const common::Stopwatch postprocessing;
  // Must come before max() and min() are asked for, since an empty drawing has no extremes.
  QV_CHECK_MSG(!drawing.empty(), "a " << drawing.cols() << " x " << drawing.rows()
                                      << " frame has no drawing values to normalise");
  const std::int32_t max = drawing.max();
  const std::int32_t min = drawing.min();
  QV_LOG_INFO(kTargetTindrel, "Maximum pixel value in drawing: " << max << " / min: " << min);
  QV_LOG_INFO(kTargetTindrel,
              "Count accepted/rejected windows: " << counts.accepted << '/' << counts.rejected);
  common::GreyImage grey = to_grey_result(drawing, max, min);
  QV_LOG_INFO(kTargetTindrel, "postprocessing: " << postprocessing.elapsed_ms() << "ms");
  // Without a heatmap the grey image itself is the outcome. Either way it is moved from, so grey
  // must not be read after this point.
  if (heatmap == nullptr) return Outcome{std::move(grey)};
  const common::Stopwatch colouring;
  Outcome out{heatmap->convert_image(std::move(grey))};
  QV_LOG_INFO(kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  return out;
}

}  // namespace quorvane::tindrel
