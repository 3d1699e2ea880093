// The fold's adds into the frame's difference values: the plain loop, and on AVX-512 one masked
// add per 16 frame columns, the level's values spread to their columns by an expand.
#include "tindrel/fold_add.h"

#include <bit>

#if QV_HAVE_AVX512_COPIES
#include <immintrin.h>
#endif

namespace quorvane::tindrel {

void FoldColumns::build(const std::uint32_t* first_col, std::uint32_t cols,
                        std::uint32_t frame_w) {
  usable = false;
  const std::size_t runs = (std::size_t{frame_w} + 15) / 16;
  mask.assign(runs, 0);
  first.assign(runs, cols);
  for (std::uint32_t c = 0; c < cols; ++c) {
    const std::uint32_t f = first_col[c];
    if (f >= frame_w || (c > 0 && f <= first_col[c - 1])) return;
    mask[f / 16] = static_cast<std::uint16_t>(mask[f / 16] | 1u << (f % 16));
  }
  // Each run's first level column: the runs after the last one at or past it take `cols`.
  std::uint32_t c = 0;
  for (std::size_t r = 0; r < runs; ++r) {
    while (c < cols && first_col[c] < 16 * r) ++c;
    first[r] = c;
  }
  usable = true;
}

namespace {

using FoldAddFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                           const FoldColumns&, std::uint32_t, std::uint32_t);

void fold_add_portable(std::uint32_t* dst, const std::uint32_t* src,
                       const std::uint32_t* first_col, const FoldColumns&, std::uint32_t c0,
                       std::uint32_t c1) {
  for (std::uint32_t c = c0; c < c1; ++c) dst[first_col[c]] += src[c - c0];
}

#if QV_HAVE_AVX512_COPIES
// Only the run's columns that are first columns are read and written (masked), so cells
// another tile owns beside them are never touched.
QV_TARGET_AVX512 void fold_add_avx512(std::uint32_t* dst, const std::uint32_t* src,
                                      const std::uint32_t* first_col, const FoldColumns& columns,
                                      std::uint32_t c0, std::uint32_t c1) {
  if (!columns.usable) return fold_add_portable(dst, src, first_col, columns, c0, c1);
  if (c0 >= c1) return;
  const std::uint32_t f0 = first_col[c0], f1 = first_col[c1 - 1] + 1;
  const std::uint32_t r0 = f0 / 16, r1 = (f1 + 15) / 16;
  for (std::uint32_t r = r0; r < r1; ++r) {
    unsigned m = columns.mask[r];
    if (r == r0) m &= ~((1u << (f0 % 16)) - 1);
    if (16 * r + 16 > f1) m &= (1u << (f1 - 16 * r)) - 1;
    if (m == 0) continue;
    const std::uint32_t c = columns.first[r] > c0 ? columns.first[r] : c0;
    const auto k = static_cast<unsigned>(std::popcount(m));
    const auto values = static_cast<__mmask16>((1u << k) - 1);
    const __m512i v = _mm512_maskz_loadu_epi32(values, src + (c - c0));
    const auto lanes = static_cast<__mmask16>(m);
    std::uint32_t* d = dst + std::size_t{16} * r;
    const __m512i sum = _mm512_add_epi32(_mm512_maskz_loadu_epi32(lanes, d),
                                         _mm512_maskz_expand_epi32(lanes, v));
    _mm512_mask_storeu_epi32(d, lanes, sum);
  }
}
#endif

common::KernelFamily<FoldAddFn, 1 + QV_HAVE_AVX512_COPIES> g_fold_add(
    "fold add", {{
#if QV_HAVE_AVX512_COPIES
                    {"avx512", common::cpu_has_avx512, fold_add_avx512},
#endif
                    {"portable", common::cpu_any, fold_add_portable},
                }});

}  // namespace

void fold_add(std::uint32_t* dst, const std::uint32_t* src, const std::uint32_t* first_col,
              const FoldColumns& columns, std::uint32_t c0, std::uint32_t c1) {
  g_fold_add.get()(dst, src, first_col, columns, c0, c1);
}

common::KernelChoice& fold_add_choice() noexcept { return g_fold_add; }

}  // namespace quorvane::tindrel
