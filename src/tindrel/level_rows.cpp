// Spreading level rows over frame columns and copying finished rows: plain loops, and on AVX2
// and AVX-512 a permute of the level's values into each run of 8 or 16 frame columns.
#include "tindrel/level_rows.h"

#include <algorithm>

#if QV_HAVE_AVX2_COPIES
#include <immintrin.h>
#endif
#if QV_HAVE_AVX512_COPIES
#include "tindrel/running_sum_avx512.h"
#endif

namespace quorvane::tindrel {

// Builds a nondecreasing map from frame column to level column in one pass, with c only moving
// forward. Where several level columns share a first frame column, the last wins: first_col {0, 2,
// 2, 5} with frame_w 6 gives col {0, 0, 2, 2, 2, 3}. `usable` stays false until every run has
// passed, so each early return leaves the row to the portable loop.
void SpreadColumns::build(const std::uint32_t* first_col, std::uint32_t cols,
                          std::uint32_t frame_w) {
  usable = false;
  col.assign(frame_w, 0);
  // The portable loop adds nothing when there are no level columns and leaves frame columns before
  // first_col[0] alone. The zeros in col would instead send those to level column 0, so the vector
  // copies must not use them.
  if (cols == 0 || first_col[0] != 0) return;
  for (std::uint32_t c = 0, x = 0; x < frame_w; ++x) {
    while (c + 1 < cols && first_col[c + 1] <= x) ++c;
    col[x] = c;
  }
  for (std::uint32_t x = 0; x < frame_w; x += 8) {
    const std::uint32_t last = std::min(frame_w, x + 8) - 1;
    // A permute of eight lanes reads only the low three bits of an index, so offsets from the
    // run's first level column must stay within 0 … 7. At scale 1 the span is 7 and passes; at
    // scale 0.5 it is 14 and fails.
    if (col[last] - col[x] >= 8) return;
    // Runs of 16 can fail although both their halves pass: spans of 7 and 7 with a step of 2
    // between them make 16. One flag serves both widths, so either failure turns both vector
    // copies off.
    if (x % 16 == 0 && col[std::min(frame_w, x + 16) - 1] - col[x] >= 16) return;
  }
  usable = true;
}

namespace {

using SpreadFn = void (*)(std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                          const std::uint32_t*, const SpreadColumns&, std::uint32_t, std::uint32_t);
using CopyFn = void (*)(std::uint32_t*, const std::uint32_t*, std::size_t, bool, std::int32_t&,
                        std::int32_t&);

// Goes by level column, so each value is worked out once and added to its whole run of frame
// columns. A level column that shares its first frame column with the next has an empty run.
// `cols` must count only columns that have a first frame column, because a kNone entry would
// become the end of the run before it.
void spread_portable(std::uint32_t* __restrict acc, const std::uint32_t* now,
                     const std::uint32_t* before, const std::uint32_t* __restrict first_col,
                     const SpreadColumns&, std::uint32_t cols, std::uint32_t w) {
  for (std::uint32_t c = 0; c < cols; ++c) {
    const std::uint32_t x1 = c + 1 < cols ? first_col[c + 1] : w;
    const std::uint32_t v = before != nullptr ? now[c] - before[c] : now[c];
    for (std::uint32_t x = first_col[c]; x < x1; ++x) acc[x] += v;
  }
}

void copy_portable(std::uint32_t* __restrict dst, const std::uint32_t* __restrict row,
                   std::size_t n, bool extremes, std::int32_t& hi, std::int32_t& lo) {
  std::copy(row, row + n, dst);
  if (!extremes) return;
  // The extremes start from the caller's hi and lo, so they widen over successive rows. Locals
  // keep the loop free of writes through references that might alias the cells.
  std::int32_t a = hi, b = lo;
  for (std::size_t x = 0; x < n; ++x) {
    a = std::max(a, static_cast<std::int32_t>(row[x]));
    b = std::min(b, static_cast<std::int32_t>(row[x]));
  }
  hi = a;
  lo = b;
}

using SumRowFn = void (*)(std::uint32_t*, const std::uint32_t*, std::size_t);
using AddExtremesFn = void (*)(std::uint32_t*, const std::uint32_t*, std::size_t, std::int32_t&,
                               std::int32_t&);

// The running sum holds this row's cells only; `above` already contains everything to its left and
// is added once per cell. Row {1, 2, 3} under {10, 20, 30} becomes {11, 23, 36}.
void sum_row_portable(std::uint32_t* row, const std::uint32_t* above, std::size_t n) {
  std::uint32_t run = 0;
  if (above == nullptr) {
    for (std::size_t x = 0; x < n; ++x) row[x] = run += row[x];
  } else {
    for (std::size_t x = 0; x < n; ++x) {
      run += row[x];
      row[x] = run + above[x];
    }
  }
}

void add_extremes_portable(std::uint32_t* row, const std::uint32_t* carry, std::size_t n,
                           std::int32_t& hi, std::int32_t& lo) {
  std::int32_t a = hi, b = lo;
  for (std::size_t x = 0; x < n; ++x) {
    // The carry goes in first, so the extremes are those of the finished cells.
    if (carry != nullptr) row[x] += carry[x];
    a = std::max(a, static_cast<std::int32_t>(row[x]));
    b = std::min(b, static_cast<std::int32_t>(row[x]));
  }
  hi = a;
  lo = b;
}

#if QV_HAVE_AVX2_COPIES
// Lanes below n set.
QV_TARGET_AVX2 inline __m256i first_lanes8(std::uint32_t n) {
  // n is held at 8 before the signed compare, since a count above 2^31 would turn negative and
  // clear every lane. For n = 3 lanes 0, 1 and 2 are set.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min(n, 8u))),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// For each run of eight frame columns, loads the level values from the run's first level column on
// and permutes them into place. With base 10 and level columns 10, 10, 10, 11, 11, 11, 12, 12 the
// indices are 0, 0, 0, 1, 1, 1, 2, 2.
QV_TARGET_AVX2 void spread_avx2(std::uint32_t* acc, const std::uint32_t* now,
                                const std::uint32_t* before, const std::uint32_t* first_col,
                                const SpreadColumns& columns, std::uint32_t cols, std::uint32_t w) {
  if (!columns.usable) return spread_portable(acc, now, before, first_col, columns, cols, w);
  const std::uint32_t* col = columns.col.data();
  for (std::uint32_t x = 0; x < w; x += 8) {
    const std::uint32_t base = col[x];
    const __m256i in = first_lanes8(w - x);
    // Stops the loads at the end of the level row. col never reaches `cols`, so at least one lane
    // is set and no wanted index picks a masked lane.
    const __m256i avail = first_lanes8(cols - base);
    const auto* xs = reinterpret_cast<const int*>(col + x);
    // Lanes past the frame's width load as 0 and give a meaningless index here, which does no harm
    // because the store below masks them out.
    const __m256i idx =
        _mm256_sub_epi32(_mm256_maskload_epi32(xs, in), _mm256_set1_epi32(static_cast<int>(base)));
    __m256i v = _mm256_maskload_epi32(reinterpret_cast<const int*>(now + base), avail);
    if (before != nullptr)
      v = _mm256_sub_epi32(
          v, _mm256_maskload_epi32(reinterpret_cast<const int*>(before + base), avail));
    auto* a = reinterpret_cast<int*>(acc + x);
    _mm256_maskstore_epi32(
        a, in, _mm256_add_epi32(_mm256_maskload_epi32(a, in), _mm256_permutevar8x32_epi32(v, idx)));
  }
}

QV_TARGET_AVX2 void copy_avx2(std::uint32_t* dst, const std::uint32_t* row, std::size_t n,
                              bool extremes, std::int32_t& hi, std::int32_t& lo) {
  // hi and lo are read here even when `extremes` is false; the flag only decides whether they are
  // written back.
  __m256i a = _mm256_set1_epi32(hi), b = _mm256_set1_epi32(lo);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), v);
    a = _mm256_max_epi32(a, v);
    b = _mm256_min_epi32(b, v);
  }
  alignas(32) std::int32_t ha[8], la[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ha), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(la), b);
  std::int32_t h = hi, l = lo;
  for (int i = 0; i < 8; ++i) {
    h = std::max(h, ha[i]);
    l = std::min(l, la[i]);
  }
  // The last n % 8 cells go one at a time, continuing from the extremes reduced above.
  for (; x < n; ++x) {
    dst[x] = row[x];
    h = std::max(h, static_cast<std::int32_t>(row[x]));
    l = std::min(l, static_cast<std::int32_t>(row[x]));
  }
  if (extremes) {
    hi = h;
    lo = l;
  }
}
#endif

#if QV_HAVE_AVX512_COPIES
QV_TARGET_AVX512 inline __mmask16 first_lanes16(std::uint32_t n) {
  // The test for 16 also keeps the shift below the word's width, where it would be undefined. For
  // n = 3 the mask is 0b111.
  return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
}

// The method of spread_avx2 in runs of 16, relying on the check build makes at multiples of 16.
// Masks cover the last partial run, on both the frame side and the level side.
QV_TARGET_AVX512 void spread_avx512(std::uint32_t* acc, const std::uint32_t* now,
                                    const std::uint32_t* before, const std::uint32_t* first_col,
                                    const SpreadColumns& columns, std::uint32_t cols,
                                    std::uint32_t w) {
  if (!columns.usable) return spread_portable(acc, now, before, first_col, columns, cols, w);
  const std::uint32_t* col = columns.col.data();
  for (std::uint32_t x = 0; x < w; x += 16) {
    const std::uint32_t base = col[x];
    const __mmask16 in = first_lanes16(w - x), avail = first_lanes16(cols - base);
    const __m512i idx = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(in, col + x),
                                         _mm512_set1_epi32(static_cast<int>(base)));
    __m512i v = _mm512_maskz_loadu_epi32(avail, now + base);
    if (before != nullptr) v = _mm512_sub_epi32(v, _mm512_maskz_loadu_epi32(avail, before + base));
    _mm512_mask_storeu_epi32(acc + x, in,
                             _mm512_add_epi32(_mm512_maskz_loadu_epi32(in, acc + x),
                                              _mm512_maskz_permutexvar_epi32(0xFFFF, idx, v)));
  }
}

QV_TARGET_AVX512 void copy_avx512(std::uint32_t* dst, const std::uint32_t* row, std::size_t n,
                                  bool extremes, std::int32_t& hi, std::int32_t& lo) {
  __m512i a = _mm512_set1_epi32(hi), b = _mm512_set1_epi32(lo);
  for (std::size_t x = 0; x < n; x += 16) {
    // The remainder is cut to 16 while still a size_t, so narrowing it to 32 bits loses nothing.
    const __mmask16 m = first_lanes16(static_cast<std::uint32_t>(std::min<std::size_t>(n - x, 16)));
    const __m512i v = _mm512_maskz_loadu_epi32(m, row + x);
    _mm512_mask_storeu_epi32(dst + x, m, v);
    // Masked-off lanes of v hold zero, so the extremes must skip them: in a short row of only
    // negative cells an unmasked maximum would give 0.
    a = _mm512_mask_max_epi32(a, m, a, v);
    b = _mm512_mask_min_epi32(b, m, b, v);
  }
  if (!extremes) return;
  alignas(64) std::int32_t ha[16], la[16];
  _mm512_store_si512(ha, a);
  _mm512_store_si512(la, b);
  // Every lane started at the caller's hi, so the largest lane already takes it into account.
  hi = *std::max_element(ha, ha + 16);
  lo = *std::min_element(la, la + 16);
}

QV_TARGET_AVX512 void sum_row_avx512(std::uint32_t* row, const std::uint32_t* above,
                                     std::size_t n) {
  __m512i run = _mm512_setzero_si512();  // the row's sum so far in every lane
  for (std::size_t x = 0; x < n; x += 16) {
    const __mmask16 m = first_lanes16(static_cast<std::uint32_t>(std::min<std::size_t>(n - x, 16)));
    __m512i v = _mm512_maskz_loadu_epi32(m, row + x);
    v = running_sum16(v, run);
    // `above` is added after the running sum, so its cells never enter the sum taken along this
    // row.
    if (above != nullptr) v = _mm512_add_epi32(v, _mm512_maskz_loadu_epi32(m, above + x));
    _mm512_mask_storeu_epi32(row + x, m, v);
  }
}

QV_TARGET_AVX512 void add_extremes_avx512(std::uint32_t* row, const std::uint32_t* carry,
                                          std::size_t n, std::int32_t& hi, std::int32_t& lo) {
  __m512i a = _mm512_set1_epi32(hi), b = _mm512_set1_epi32(lo);
  for (std::size_t x = 0; x < n; x += 16) {
    const __mmask16 m = first_lanes16(static_cast<std::uint32_t>(std::min<std::size_t>(n - x, 16)));
    __m512i v = _mm512_maskz_loadu_epi32(m, row + x);
    // Without a carry the cells do not change, so the row is only read.
    if (carry != nullptr) {
      v = _mm512_add_epi32(v, _mm512_maskz_loadu_epi32(m, carry + x));
      _mm512_mask_storeu_epi32(row + x, m, v);
    }
    a = _mm512_mask_max_epi32(a, m, a, v);
    b = _mm512_mask_min_epi32(b, m, b, v);
  }
  alignas(64) std::int32_t ha[16], la[16];
  _mm512_store_si512(ha, a);
  _mm512_store_si512(la, b);
  hi = *std::max_element(ha, ha + 16);
  lo = *std::min_element(la, la + 16);
}
#endif

// The copy macros count as 0 or 1 in the list's length and also guard its entries, so a new copy
// must change both. The portable entry stays last as the one any CPU can run.
common::KernelFamily<SpreadFn, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_spread(
    "spread row", {{
#if QV_HAVE_AVX512_COPIES
                      {"avx512", common::cpu_has_avx512, spread_avx512},
#endif
#if QV_HAVE_AVX2_COPIES
                      {"avx2", common::cpu_has_avx2, spread_avx2},
#endif
                      {"portable", common::cpu_any, spread_portable},
                  }});

common::KernelFamily<CopyFn, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_copy(
    "copy row", {{
#if QV_HAVE_AVX512_COPIES
                    {"avx512", common::cpu_has_avx512, copy_avx512},
#endif
#if QV_HAVE_AVX2_COPIES
                    {"avx2", common::cpu_has_avx2, copy_avx2},
#endif
                    {"portable", common::cpu_any, copy_portable},
                }});

// There is no AVX2 entry here or in g_add_extremes, so a CPU with AVX2 but not AVX-512 runs the
// plain loops for both.
common::KernelFamily<SumRowFn, 1 + QV_HAVE_AVX512_COPIES> g_sum_row(
    "sum row", {{
#if QV_HAVE_AVX512_COPIES
                   {"avx512", common::cpu_has_avx512, sum_row_avx512},
#endif
                   {"portable", common::cpu_any, sum_row_portable},
               }});

common::KernelFamily<AddExtremesFn, 1 + QV_HAVE_AVX512_COPIES> g_add_extremes(
    "add and extremes", {{
#if QV_HAVE_AVX512_COPIES
                            {"avx512", common::cpu_has_avx512, add_extremes_avx512},
#endif
                            {"portable", common::cpu_any, add_extremes_portable},
                        }});

}  // namespace

// `columns` must come from a build with the same `cols` and `frame_w` too: the vector copies read
// col for every frame column and take `cols` as the end of the level row.
void spread_row(std::uint32_t* acc, const std::uint32_t* now, const std::uint32_t* before,
                const std::uint32_t* first_col, const SpreadColumns& columns, std::uint32_t cols,
                std::uint32_t frame_w) {
  g_spread.get()(acc, now, before, first_col, columns, cols, frame_w);
}

common::KernelChoice& spread_row_choice() noexcept { return g_spread; }

// hi and lo must hold values even without `extremes`, as the vector copies load them first.
void copy_row(std::uint32_t* dst, const std::uint32_t* row, std::size_t n, bool extremes,
              std::int32_t& hi, std::int32_t& lo) {
  g_copy.get()(dst, row, n, extremes, hi, lo);
}

common::KernelChoice& copy_row_choice() noexcept { return g_copy; }

// Rows must be summed from the top down, since `above` has to hold finished sums already.
void sum_row(std::uint32_t* row, const std::uint32_t* above, std::size_t n) {
  g_sum_row.get()(row, above, n);
}

common::KernelChoice& sum_row_choice() noexcept { return g_sum_row; }

// hi and lo only ever widen, so a caller sets them before the first row and passes them on through
// the rest.
void add_extremes(std::uint32_t* row, const std::uint32_t* carry, std::size_t n, std::int32_t& hi,
                  std::int32_t& lo) {
  g_add_extremes.get()(row, carry, n, hi, lo);
}

common::KernelChoice& add_extremes_choice() noexcept { return g_add_extremes; }

}  // namespace quorvane::tindrel
