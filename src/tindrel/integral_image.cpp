// The summed-area table of a grey image, inclusive, without a zero border: a plain loop, and on
// AVX-512 each run of 16 samples summed in its register in four shifted adds.
#include <algorithm>
#include <cstdint>

#include "common/cpu_dispatch.h"
#include "tindrel/cascade.h"
#include "tindrel/scan.h"

#if QV_HAVE_AVX512_COPIES
#include "tindrel/running_sum_avx512.h"
#endif

namespace quorvane::tindrel {
namespace {

using IntegralFn = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                            std::uint32_t*, std::size_t);

// Samples 1 2 over 3 4 give 1 3 over 4 10: the last is the row's run of 7 plus the 3 above it.
// Sums wrap modulo 2^32, yet a rectangle's four-corner difference stays right while its own sum
// fits 32 bits.
void integral_portable(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w,
                       std::uint32_t h, std::uint32_t* out, std::size_t stride) {
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t* row = out + std::size_t{y} * stride;
    // Row 0 has nothing above it, and row − stride would point before the buffer.
    const std::uint32_t* above = y == 0 ? nullptr : row - stride;
    const std::uint8_t* s = src + std::size_t{y} * src_stride;
    // Running sum along the row plus the finished row above: one pass, each element computed
    // from final values.
    std::uint32_t run = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      run += s[x];
      row[x] = above == nullptr ? run : run + above[x];
    }
    // Clears the padding columns, so stride must be at least w; when they are equal this fills
    // nothing.
    std::fill(row + w, row + stride, 0u);
  }
}

#if QV_HAVE_AVX512_COPIES
// Rows go top to bottom, since each one adds the finished row above.
QV_TARGET_AVX512 void integral_avx512(const std::uint8_t* src, std::size_t src_stride,
                                      std::uint32_t w, std::uint32_t h, std::uint32_t* out,
                                      std::size_t stride) {
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t* row = out + std::size_t{y} * stride;
    const std::uint32_t* above = y == 0 ? nullptr : row - stride;
    const std::uint8_t* s = src + std::size_t{y} * src_stride;
    __m512i run = _mm512_setzero_si512();  // the row's sum so far in every lane
    for (std::uint32_t x = 0; x < w; x += 16) {
      // The last run may be short: for w = 20 the second run has n = 4 and mask 0xF, so nothing
      // past the row's end is read.
      const std::uint32_t n = std::min<std::uint32_t>(16, w - x);
      const auto m = static_cast<__mmask16>(n == 16 ? 0xFFFFu : (1u << n) - 1);
      __m512i v = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(m, s + x));
      v = running_sum16(v, run);
      // Added only after the running sum: the row above already holds sums along its columns, and
      // adding it earlier would accumulate them twice.
      if (above != nullptr) v = _mm512_add_epi32(v, _mm512_maskz_loadu_epi32(m, above + x));
      // The mask matters when stride equals w: a full store would run into the next row, or past
      // the buffer after the last one.
      _mm512_mask_storeu_epi32(row + x, m, v);
    }
    std::fill(row + w, row + stride, 0u);
  }
}
#endif

common::KernelFamily<IntegralFn, 1 + QV_HAVE_AVX512_COPIES> g_integral(
    "integral rows", {{
#if QV_HAVE_AVX512_COPIES
                         {"avx512", common::cpu_has_avx512, integral_avx512},
#endif
                         {"portable", common::cpu_any, integral_portable},
                     }});

}  // namespace

void integral_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint32_t* out,
                   std::size_t stride) {
  integral_rows(src, w, w, h, out, stride);
}

// src_stride counts bytes and stride counts 32-bit elements, so the two can differ for the same
// padded width.
void integral_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w,
                   std::uint32_t h, std::uint32_t* out, std::size_t stride) {
  g_integral.get()(src, src_stride, w, h, out, stride);
}

common::KernelChoice& integral_rows_choice() noexcept { return g_integral; }

// The table is exactly as wide as the image, so its rows have no padding to clear.
common::Array2D<std::uint32_t> HaarClassifier::integral_image(const common::GreyImage& image) {
  common::Array2D<std::uint32_t> out(image.height(), image.width());
  integral_rows(image.samples().data(), image.width(), image.height(), out.data(), image.width());
  return out;
}

}  // namespace quorvane::tindrel
