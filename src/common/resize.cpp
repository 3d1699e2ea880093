// The Catmull-Rom resize in two separable passes, each with a portable and an AVX2 copy.
#include "common/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/cpu_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::common {
namespace {

using Taps = ResizeTaps;
using Filter = ResizeFilter;

float catmull_rom(float t) {
  const float a = std::fabs(t);
  if (a < 1.0f) return ((9.0f * ((a * a) * a) - 15.0f * (a * a)) + 6.0f) / 6.0f;
  if (a < 2.0f) return (((-3.0f * ((a * a) * a) + 15.0f * (a * a)) - 24.0f * a) + 12.0f) / 6.0f;
  return 0.0f;
}

// A float index held within [lo, hi]; NaN gives lo.
std::int64_t held_index(float v, std::int64_t lo, std::int64_t hi) {
  if (!(v > static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

// Filter taps of a pass from n_in to n_out samples. The weights depend only on the output
// index, so they are computed once per pass and shared by every row or column.
Filter make_filter(std::uint32_t n_in, std::uint32_t n_out) {
  Filter f;
  f.taps.resize(n_out);
  if (n_out == 0) return f;
  QV_CHECK_MSG(n_in > 0, "cannot resize an empty line of samples to " << n_out);
  const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
  const float widened = std::max(ratio, 1.0f);
  const float support = 2.0f * widened;
  for (std::uint32_t o = 0; o < n_out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const std::int64_t left = held_index(std::floor(centre - support), 0, std::int64_t{n_in} - 1);
    const std::int64_t right = held_index(std::ceil(centre + support), left + 1, n_in);
    Taps& t = f.taps[o];
    // Both ends lie within the 32-bit line; the weights, about four per input sample, are
    // counted in 32 bits too.
    QV_CHECK_MSG(f.weights.size() + static_cast<std::size_t>(right - left) <= 0xFFFFFFFFu,
                 "a resize from " << n_in << " to " << n_out << " samples has too many taps");
    t.first = static_cast<std::uint32_t>(left);
    t.count = static_cast<std::uint32_t>(right - left);
    t.offset = static_cast<std::uint32_t>(f.weights.size());
    for (std::int64_t i = left; i < right; ++i) {
      const float w = catmull_rom(((static_cast<float>(i) - centre) + 0.5f) / widened);
      f.weights.push_back(w);
      t.weight_sum += w;
    }
  }
  // Kept frame after frame, one per size: without the room the growth left (up to as much
  // again).
  f.weights.shrink_to_fit();
  return f;
}

// Held within 0…255 and truncated; NaN gives 0. Written without branches on the value so that
// the loops below vectorise.
inline std::uint8_t to_sample(float v) {
  float c = v > 0.0f ? v : 0.0f;
  c = c < 255.0f ? c : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(c));
}

// Output rows of a filter: `count` taps from `taps`, their weights at `weights`.
struct FilterRows {
  const Taps* taps;
  std::size_t count;
  const float* weights;
};

// out[o][x] = (Σ_k w_k · in[first_o + k][x]) / Σ w for every output row o, accumulated per x in
// tap order. `In` is float (the source) or uint8 (the intermediate); rows of `in` and `out`
// are `n` samples long. Columns go in blocks small enough for the accumulators to stay in
// registers across all taps, and each block runs down every output row before the next
// block starts: the neighbouring outputs' taps overlap, so the block's input rows are read
// from memory once and then from the first-level cache (a wide frame's rows would not fit it).
// Columns from `from` on (a multiple of the block).
template <class In>
[[gnu::always_inline]] inline void vertical_pass(const In* in, std::size_t n, const FilterRows& f,
                                                 std::uint8_t* out, std::size_t from = 0) {
  constexpr std::size_t kBlock = 64;
  for (std::size_t x0 = from; x0 < n; x0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - x0);
    for (std::size_t o = 0; o < f.count; ++o) {
      const Taps& t = f.taps[o];
      const float* w = f.weights + t.offset;
      const In* first = in + t.first * n + x0;
      std::uint8_t* dst = out + o * n + x0;
      const float sum = t.weight_sum;
      float a[kBlock] = {};
      if (len == kBlock) {
        for (std::size_t k = 0; k < t.count; ++k) {
          const float wk = w[k];
          const In* row = first + k * n;
          for (std::size_t x = 0; x < kBlock; ++x) a[x] += wk * static_cast<float>(row[x]);
        }
        for (std::size_t x = 0; x < kBlock; ++x) dst[x] = to_sample(a[x] / sum);
      } else {
        for (std::size_t k = 0; k < t.count; ++k) {
          const float wk = w[k];
          const In* row = first + k * n;
          for (std::size_t x = 0; x < len; ++x) a[x] += wk * static_cast<float>(row[x]);
        }
        for (std::size_t x = 0; x < len; ++x) dst[x] = to_sample(a[x] / sum);
      }
    }
  }
}

// The pass over the float source and the pass over the 8-bit intermediate of one CPU target.
struct Passes {
  void (*from_float)(const float*, std::size_t, const FilterRows&, std::uint8_t*);
  void (*from_u8)(const std::uint8_t*, std::size_t, const FilterRows&, std::uint8_t*);
};

template <class In>
void pass_portable(const In* in, std::size_t n, const FilterRows& f, std::uint8_t* out) {
  vertical_pass(in, n, f, out);
}

#if QV_HAVE_AVX2_COPIES
// Eight input samples as floats.
QV_TARGET_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
QV_TARGET_AVX2 inline __m256 load8(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// vertical_pass with the 64 accumulators of a full block as eight registers (the compiler
// keeps the loop's array on the stack, and every tap then waits on a store and a load); the
// last columns as vertical_pass does them. to_sample as max(v, 0) (NaN gives the second
// operand, 0), min(·, 255) and truncation.
template <class In>
QV_TARGET_AVX2 void pass_avx2(const In* in, std::size_t n, const FilterRows& f, std::uint8_t* out) {
  constexpr std::size_t kBlock = 64;
  const std::size_t full = n / kBlock * kBlock;
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  for (std::size_t x0 = 0; x0 < full; x0 += kBlock) {
    for (std::size_t o = 0; o < f.count; ++o) {
      const Taps& t = f.taps[o];
      const float* w = f.weights + t.offset;
      const In* row = in + t.first * n + x0;
      __m256 a[8];
      for (int j = 0; j < 8; ++j) a[j] = zero;
      for (std::size_t k = 0; k < t.count; ++k, row += n) {
        const __m256 wk = _mm256_set1_ps(w[k]);
        for (int j = 0; j < 8; ++j) a[j] = _mm256_add_ps(a[j], _mm256_mul_ps(wk, load8(row + 8 * j)));
      }
      const __m256 sum = _mm256_set1_ps(t.weight_sum);
      alignas(32) std::int32_t v[kBlock];
      for (int j = 0; j < 8; ++j)
        _mm256_store_si256(reinterpret_cast<__m256i*>(v + 8 * j),
                           _mm256_cvttps_epi32(_mm256_min_ps(
                               _mm256_max_ps(_mm256_div_ps(a[j], sum), zero), top)));
      std::uint8_t* dst = out + o * n + x0;
      for (std::size_t x = 0; x < kBlock; ++x) dst[x] = static_cast<std::uint8_t>(v[x]);
    }
  }
  vertical_pass(in, n, f, out, full);
}
#endif

#if QV_HAVE_AVX512_COPIES
// Sixteen input samples as floats.
QV_TARGET_AVX512 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
// Zero-masked forms with every lane set here and below: the plain ones trip g++ 12's
// uninitialised-value warning inside its own header.
QV_TARGET_AVX512 inline __m512 load16(const std::uint8_t* p) {
  return _mm512_maskz_cvtepi32_ps(
      0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The same with the lanes of `m` only; the others read nothing.
QV_TARGET_AVX512 inline __m512 load16(const float* p, __mmask16 m) {
  return _mm512_maskz_loadu_ps(m, p);
}
QV_TARGET_AVX512 inline __m512 load16(const std::uint8_t* p, __mmask16 m) {
  return _mm512_maskz_cvtepi32_ps(0xFFFF,
                                  _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(m, p)));
}

// Columns x0 … min(n, x0 + 16 · G) − 1 as G registers: a full block (`Full`, plain loads and
// stores), or the last columns of a row with the lanes past n masked off (rows of few samples,
// as in the horizontal pass over a part of a level's rows, would otherwise go one sample at a
// time).
template <int G, bool Full, class In>
QV_TARGET_AVX512 void columns_avx512(const In* in, std::size_t n, std::size_t x0,
                                     const FilterRows& f, std::uint8_t* out) {
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
  __mmask16 m[G];
  for (int j = 0; j < G; ++j) {
    const std::size_t left = n - x0 - 16 * static_cast<std::size_t>(j);
    m[j] = left >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << left) - 1);
  }
  for (std::size_t o = 0; o < f.count; ++o) {
    const Taps& t = f.taps[o];
    const float* w = f.weights + t.offset;
    const In* row = in + t.first * n + x0;
    __m512 a[G];
    for (int j = 0; j < G; ++j) a[j] = zero;
    for (std::size_t k = 0; k < t.count; ++k, row += n) {
      const __m512 wk = _mm512_set1_ps(w[k]);
      for (int j = 0; j < G; ++j)
        a[j] = _mm512_add_ps(a[j], _mm512_mul_ps(wk, Full ? load16(row + 16 * j)
                                                          : load16(row + 16 * j, m[j])));
    }
    const __m512 sum = _mm512_set1_ps(t.weight_sum);
    std::uint8_t* dst = out + o * n + x0;
    for (int j = 0; j < G; ++j) {
      const __m512 v = _mm512_maskz_min_ps(
          0xFFFF, _mm512_maskz_max_ps(0xFFFF, _mm512_div_ps(a[j], sum), zero), top);
      const __m128i bytes =
          _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_cvttps_epi32(0xFFFF, v));
      if constexpr (Full)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j), bytes);
      else
        _mm_mask_storeu_epi8(dst + 16 * j, m[j], bytes);
    }
  }
}

// G registers of sums as samples at dst: divided by the weights' sum, held to 0 … 255, truncated.
template <int G>
QV_TARGET_AVX512 inline void store_samples(const __m512* acc, float weight_sum, std::uint8_t* dst) {
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
  const __m512 sum = _mm512_set1_ps(weight_sum);
  for (int j = 0; j < G; ++j) {
    const __m512 v = _mm512_maskz_min_ps(
        0xFFFF, _mm512_maskz_max_ps(0xFFFF, _mm512_div_ps(acc[j], sum), zero), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j),
                     _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_cvttps_epi32(0xFFFF, v)));
  }
}

// Output rows o and o + 1 of a full block together: each input row both take is loaded and
// converted once for the two (-13 % over a 640 × 480 frame's sizes at factor 4; three or four
// rows at a time do worse). Each row's sums keep their own tap order, so the samples are
// those of columns_avx512. The second row's taps must neither start nor end before the first's.
template <int G, class In>
QV_TARGET_AVX512 void column_pair_avx512(const In* in, std::size_t n, std::size_t x0,
                                         const FilterRows& f, std::size_t o, std::uint8_t* out) {
  const __m512 zero = _mm512_setzero_ps();
  std::size_t first[2], end[2];
  const float* w[2];
  for (int k = 0; k < 2; ++k) {
    const Taps& t = f.taps[o + k];
    first[k] = t.first;
    end[k] = t.first + t.count;
    w[k] = f.weights + t.offset;
  }
  __m512 a[2][G];
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < G; ++j) a[k][j] = zero;
  for (std::size_t r = first[0]; r < end[1]; ++r) {
    const In* row = in + r * n + x0;
    bool on[2];
    __m512 wk[2];
    for (int k = 0; k < 2; ++k) {
      on[k] = r >= first[k] && r < end[k];
      wk[k] = _mm512_set1_ps(on[k] ? w[k][r - first[k]] : 0.0f);
    }
    for (int j = 0; j < G; ++j) {
      const __m512 v = load16(row + 16 * j);
      for (int k = 0; k < 2; ++k)
        if (on[k]) a[k][j] = _mm512_add_ps(a[k][j], _mm512_mul_ps(wk[k], v));
    }
  }
  for (int k = 0; k < 2; ++k)
    store_samples<G>(a[k], f.taps[o + k].weight_sum, out + (o + k) * n + x0);
}

// Full blocks of columns, output rows two at a time where their taps allow.
template <class In>
QV_TARGET_AVX512 void full_blocks_avx512(const In* in, std::size_t n, std::size_t x0,
                                         const FilterRows& f, std::uint8_t* out) {
  std::size_t o = 0;
  while (o < f.count) {
    if (o + 1 < f.count) {
      const Taps& t0 = f.taps[o];
      const Taps& t1 = f.taps[o + 1];
      if (t0.first <= t1.first && t0.first + t0.count <= t1.first + t1.count) {
        column_pair_avx512<8>(in, n, x0, f, o, out);
        o += 2;
        continue;
      }
    }
    const FilterRows one{f.taps + o, 1, f.weights};
    columns_avx512<8, true>(in, n, x0, one, out + o * n);
    ++o;
  }
}

// vertical_pass with its accumulators written out as registers: the compiler keeps the
// loop's array on the stack, and every tap then waits on a store and a load. 128 columns at a
// time, eight independent sums, hide the adds' latency, which four leave exposed (each tap's
// add waits for the one before it). Same operations in the same order; to_sample as
// max(v, 0) (NaN gives the second operand, 0), min(·, 255) and truncation.
template <class In>
QV_TARGET_AVX512 void pass_avx512(const In* in, std::size_t n, const FilterRows& f,
                                  std::uint8_t* out) {
  constexpr std::size_t kBlock = 128;
  std::size_t x0 = 0;
  for (; x0 + kBlock <= n; x0 += kBlock) full_blocks_avx512(in, n, x0, f, out);
  switch ((n - x0 + 15) / 16) {
    case 1: return columns_avx512<1, false>(in, n, x0, f, out);
    case 2: return columns_avx512<2, false>(in, n, x0, f, out);
    case 3: return columns_avx512<3, false>(in, n, x0, f, out);
    case 4: return columns_avx512<4, false>(in, n, x0, f, out);
    case 5: return columns_avx512<5, false>(in, n, x0, f, out);
    case 6: return columns_avx512<6, false>(in, n, x0, f, out);
    case 7: return columns_avx512<7, false>(in, n, x0, f, out);
    case 8: return columns_avx512<8, false>(in, n, x0, f, out);
    default: return;
  }
}
#endif

KernelFamily<Passes, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_pass(
    "resize pass", {{
#if QV_HAVE_AVX512_COPIES
                       {"avx512", cpu_has_avx512, {pass_avx512<float>, pass_avx512<std::uint8_t>}},
#endif
#if QV_HAVE_AVX2_COPIES
                       {"avx2", cpu_has_avx2, {pass_avx2<float>, pass_avx2<std::uint8_t>}},
#endif
                       {"portable", cpu_any, {pass_portable<float>, pass_portable<std::uint8_t>}},
                   }});

#if defined(__x86_64__)
// The 16 × 16 samples at `in` (rows `in_stride` apart) transposed to `out` (rows `out_stride`
// apart): four rounds of interleaving, each doubling the run of samples that belong together.
inline void transpose16(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                        std::size_t out_stride) {
  __m128i a[16], b[16];
  for (int i = 0; i < 16; ++i)
    a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride));
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
    b[i + 8] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    a[i] = _mm_unpacklo_epi16(b[2 * i], b[2 * i + 1]);
    a[i + 8] = _mm_unpackhi_epi16(b[2 * i], b[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    b[i] = _mm_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
    b[i + 8] = _mm_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    a[i] = _mm_unpacklo_epi64(b[2 * i], b[2 * i + 1]);
    a[i + 8] = _mm_unpackhi_epi64(b[2 * i], b[2 * i + 1]);
  }
  // After the four rounds register j holds input column c: j's four bits reversed.
  for (int j = 0; j < 16; ++j) {
    const int c = (j & 1) << 3 | (j & 2) << 1 | (j & 4) >> 1 | (j & 8) >> 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * out_stride), a[j]);
  }
}
#endif

// Transposes a rows × cols image into cols × rows, in tiles to stay in cache; on x86 every
// whole 16 × 16 block of a tile with SSE2 (a tile at the image's edge too: the sizes' images
// are rarely multiples of 32), the rest one sample at a time.
void transpose(const std::uint8_t* in, std::size_t rows, std::size_t cols, std::uint8_t* out) {
  constexpr std::size_t kTile = 32;
  const auto plain = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t c = c0; c < c1; ++c) out[c * rows + r] = in[r * cols + c];
  };
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile)
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
#if defined(__x86_64__)
      const std::size_t rs = r0 + (r1 - r0) / 16 * 16, cs = c0 + (c1 - c0) / 16 * 16;
      for (std::size_t r = r0; r < rs; r += 16)
        for (std::size_t c = c0; c < cs; c += 16)
          transpose16(in + r * cols + c, cols, out + c * rows + r, rows);
      plain(r0, r1, cs, c1);
      plain(rs, r1, c0, cs);
#else
      plain(r0, r1, c0, c1);
#endif
    }
}

}  // namespace

KernelChoice& resize_pass_choice() noexcept { return g_pass; }

bool resize_reads_u8_well() noexcept {
#if QV_HAVE_AVX512_COPIES
  return g_pass.get().from_u8 == pass_avx512<std::uint8_t>;
#else
  return false;
#endif
}

namespace {

template <class In>
void resize_rows(const ResizePlan& plan, const In* src, std::uint32_t row0, std::uint32_t row1,
                 std::uint8_t* out, ResizeScratch& scratch) {
  QV_CHECK_MSG(row0 <= row1 && row1 <= plan.new_height,
               "rows " << row0 << " … " << row1 << " of a resize to " << plan.new_height);
  if (plan.new_width == 0 || row0 == row1) return;
  const std::size_t w = plan.width;
  const std::size_t nh = row1 - row0, nw = plan.new_width;
  const Passes pass = g_pass.get();

  // Vertical pass: the source rows these output rows' taps reach, to new_height rows, the
  // width unchanged. With the AVX2 copy, a float copy of the source made once for all sizes
  // ran 13 % faster on one thread at 640 × 480 than converting each 8-bit sample at every tap;
  // with the AVX-512 copy the 8-bit source is faster (resize_reads_u8_well). The 8-bit source
  // is a quarter of the memory, which pays when many threads read it at once and on larger
  // frames.
  const FilterRows fv{plan.vertical.taps.data() + row0, nh, plan.vertical.weights.data()};
  // The three intermediates at 32-byte boundaries of one scratch, which the caller may use
  // for other work between resizes.
  const auto up = [](std::uint64_t n) { return (n + 31) / 32 * 32; };
  const std::uint64_t mid_bytes = up(std::uint64_t{nh} * w), out_bytes = up(std::uint64_t{nw} * nh);
  auto* mid = reinterpret_cast<std::uint8_t*>(scratch.prepare((2 * mid_bytes + out_bytes) / 4));
  std::uint8_t* mid_t = mid + mid_bytes;
  std::uint8_t* out_t = mid_t + mid_bytes;
  if constexpr (std::is_same_v<In, float>)
    pass.from_float(src, w, fv, mid);
  else
    pass.from_u8(src, w, fv, mid);

  // Horizontal pass, run as a vertical one over the transposed intermediate so that it
  // vectorises the same way; each sample still sums its taps in order.
  const FilterRows fh{plan.horizontal.taps.data(), nw, plan.horizontal.weights.data()};
  transpose(mid, nh, w, mid_t);
  pass.from_u8(mid_t, nh, fh, out_t);
  transpose(out_t, nw, nh, out + std::size_t{row0} * nw);
}

}  // namespace

void ResizePlan::prepare(std::uint32_t w, std::uint32_t h, std::uint32_t nw, std::uint32_t nh) {
  if (made && w == width && h == height && nw == new_width && nh == new_height) return;
  made = false;
  if (std::uint64_t{nw} * nh != 0) {
    vertical = make_filter(h, nh);
    horizontal = make_filter(w, nw);
  } else {
    vertical = {};
    horizontal = {};
  }
  width = w;
  height = h;
  new_width = nw;
  new_height = nh;
  made = true;
}

std::size_t ResizePlan::bytes() const noexcept {
  return (vertical.taps.capacity() + horizontal.taps.capacity()) * sizeof(ResizeTaps) +
         (vertical.weights.capacity() + horizontal.weights.capacity()) * sizeof(float);
}

void resize_catmull_rom_rows(const ResizePlan& plan, const float* src, std::uint32_t row0,
                             std::uint32_t row1, std::uint8_t* out, ResizeScratch& scratch) {
  resize_rows(plan, src, row0, row1, out, scratch);
}

void resize_catmull_rom_rows(const ResizePlan& plan, const std::uint8_t* src, std::uint32_t row0,
                             std::uint32_t row1, std::uint8_t* out, ResizeScratch& scratch) {
  resize_rows(plan, src, row0, row1, out, scratch);
}

void resize_catmull_rom_into(const float* src, std::uint32_t width, std::uint32_t height,
                             std::uint32_t new_width, std::uint32_t new_height, std::uint8_t* out,
                             ResizeScratch& scratch) {
  ResizePlan plan;
  plan.prepare(width, height, new_width, new_height);
  resize_rows(plan, src, 0, new_height, out, scratch);
}

void resize_catmull_rom_into(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                             std::uint32_t new_width, std::uint32_t new_height, std::uint8_t* out,
                             ResizeScratch& scratch) {
  ResizePlan plan;
  plan.prepare(width, height, new_width, new_height);
  resize_rows(plan, src, 0, new_height, out, scratch);
}

GreyImage resize_catmull_rom(const GreyImage& src, std::uint32_t new_width,
                             std::uint32_t new_height) {
  GreyImage out(new_width, new_height);
  ResizeScratch scratch;
  const auto s = src.samples();
  std::vector<float> f = make_zeroed<float>(s.size(), __FILE__, __LINE__);
  std::copy(s.begin(), s.end(), f.begin());
  resize_catmull_rom_into(f.data(), src.width(), src.height(), new_width, new_height,
                          out.samples().data(), scratch);
  return out;
}

}  // namespace quorvane::common
