// The drawing as palette indices: the per-frame normalisation of the plain scan (shifted by
// the minimum, divided by the range step rounded up when the range is wider than 256, held at
// 255), the fixed and zero-centred colour scales, and the depth view.
#include "tindrel/normalise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/check.h"
#include "common/cpu_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::tindrel {
namespace {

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
QV_TARGET_AVX2 void frame_indices_avx2(const std::int32_t* in, std::uint8_t* out, std::size_t n,
                                       std::int32_t max, std::int32_t min) {
  frame_indices_body(in, out, n, max, min);
}
#endif

#if QV_HAVE_AVX512_COPIES
// frame_indices_body without a division: below 256 the double quotient truncates to the
// integer quotient ⌊v / d⌋ (see there), which a float estimate finds to within one and one
// multiply and compare then settle. The divisor is at most 2^24 (the range is below 2^32), so
// every product of a quotient up to 255 and d fits 32 bits.
QV_TARGET_AVX512 void frame_indices_avx512(const std::int32_t* in, std::uint8_t* out,
                                           std::size_t n, std::int32_t max, std::int32_t min) {
  const double step = static_cast<double>(std::int64_t{max} - min) / 256.0;
  if (!(step > 1.0)) return frame_indices_body(in, out, n, max, min);
  const std::uint32_t d = static_cast<std::uint32_t>(std::ceil(step));
  const __m512i shift = _mm512_set1_epi32(min), dv = _mm512_set1_epi32(static_cast<int>(d)),
                top = _mm512_set1_epi32(255), one = _mm512_set1_epi32(1);
  const __m512 inverse = _mm512_set1_ps(1.0f / static_cast<float>(d));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_sub_epi32(_mm512_loadu_si512(in + i), shift);
    __m512i q = _mm512_maskz_min_epu32(
        0xFFFF,
        _mm512_maskz_cvttps_epu32(0xFFFF,
                                  _mm512_mul_ps(_mm512_maskz_cvtepu32_ps(0xFFFF, v), inverse)),
        top);
    const __m512i p = _mm512_mullo_epi32(q, dv);
    const __mmask16 over = _mm512_cmpgt_epu32_mask(p, v);
    const __mmask16 under =
        _mm512_mask_cmpge_epu32_mask(static_cast<__mmask16>(~over), _mm512_sub_epi32(v, p), dv);
    q = _mm512_mask_sub_epi32(q, over, q, one);
    q = _mm512_maskz_min_epu32(0xFFFF, _mm512_mask_add_epi32(q, under, q, one), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_maskz_cvtepi32_epi8(0xFFFF, q));
  }
  frame_indices_body(in + i, out + i, n - i, max, min);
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

}  // namespace quorvane::tindrel
