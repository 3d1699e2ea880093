#include "tindrel/window_kernel.h"

#include <immintrin.h>

#include <bit>

#include "common/check.h"

namespace quorvane::tindrel {
namespace {

std::uint32_t read_checked(const ScaleView& v, std::uint32_t y, std::uint32_t x) {
  QV_CHECK_MSG(y < v.height && x < v.width, "index [" << y << "][" << x
                                                      << "] outside an array of " << v.height
                                                      << " x " << v.width);
  return v.ii[y * v.stride + x];
}

inline void paint(const FlatCascade& fc, const FlatWeak& w, std::uint32_t* d) {
  for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
    const FlatRect& fr = fc.rects[r];
    const auto wi = static_cast<std::uint32_t>(fr.weight_i);
    d[fr.paint_at[0]] += wi;
    d[fr.paint_at[1]] -= wi;
    d[fr.paint_at[2]] -= wi;
    d[fr.paint_at[3]] += wi;
  }
}

// A weak classifier with a rectangle past the window or missing leaf values, at (x, y): every
// read is bounds-tested and the leaf its branch takes must exist.
double weak_checked(const FlatCascade& fc, const FlatWeak& w, const ScaleView& v, std::uint32_t x,
                    std::uint32_t y) {
  double value = 0.0;
  for (const auto& r : w.source->feature.rects) {
    const std::uint32_t x1 = x + r.tl_x, y1 = y + r.tl_y;
    const std::uint32_t x2 = x1 + r.width, y2 = y1 + r.height;
    const std::uint32_t s =
        read_checked(v, y1, x1) + read_checked(v, y2, x2) - read_checked(v, y1, x2) -
        read_checked(v, y2, x1);
    value += static_cast<double>(r.weight) * static_cast<double>(s);
  }
  const auto& leaves = w.source->leaf_values;
  const std::size_t entry = value < w.threshold ? 0 : 1;
  QV_CHECK_MSG(entry < leaves.size(), "a weak classifier has " << leaves.size()
                                          << " leaf values, the scan needs entry " << entry);
  if (entry == 1) paint(fc, w, v.diff + std::size_t{y} * v.stride + x);
  return leaves[entry];
}

// One window, one lane at a time: the portable kernel, and the reference for the vector one.
void window_scalar(const FlatCascade& fc, const ScaleView& v, std::uint32_t x, std::uint32_t y,
                   KernelCounts& counts) {
  const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x;
  std::uint32_t* d = v.diff + std::size_t{y} * v.stride + x;
  for (const FlatStage& s : fc.stages) {
    double sum = 0.0;
    for (std::uint32_t k = s.first_weak; k < s.first_weak + s.weak_count; ++k) {
      const FlatWeak& w = fc.weak[k];
      if (w.checked) {
        sum += weak_checked(fc, w, v, x, y);
        continue;
      }
      double value = 0.0;
      for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
        const FlatRect& fr = fc.rects[r];
        const std::uint32_t sum4 =
            p[fr.sum_at[0]] + p[fr.sum_at[1]] - p[fr.sum_at[2]] - p[fr.sum_at[3]];
        value += fr.weight * static_cast<double>(sum4);
      }
      if (value < w.threshold) {
        sum += w.leaf0;
      } else {  // at least the threshold, or a NaN on either side
        paint(fc, w, d);
        sum += w.leaf1;
      }
    }
    if (sum < s.treshold) {
      ++counts.rejected;
      return;
    }
  }
  ++counts.accepted;
}

void scan_scalar(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  for (std::uint32_t y = 0; y < v.y_range; ++y)
    for (std::uint32_t x = 0; x < v.x_range; ++x) window_scalar(fc, v, x, y, counts);
}

// Eight neighbouring windows of one row at once. Each lane adds its doubles in the order the
// scalar kernel does, so the results are identical; lanes whose window a stage rejected, or
// that lie past the row's last position, are masked out of painting and counting.
__attribute__((target("avx2"))) void scan_avx2(const FlatCascade& fc, const ScaleView& v,
                                               KernelCounts& counts) {
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256d two31 = _mm256_set1_pd(2147483648.0);
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  std::uint64_t accepted = 0, rejected = 0;
  for (std::uint32_t y = 0; y < v.y_range; ++y) {
    for (std::uint32_t x0 = 0; x0 < v.x_range; x0 += 8) {
      const std::uint32_t lanes = std::min<std::uint32_t>(8, v.x_range - x0);
      unsigned alive = (1u << lanes) - 1;
      const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x0;
      std::uint32_t* d = v.diff + std::size_t{y} * v.stride + x0;
      for (const FlatStage& s : fc.stages) {
        __m256d sum_lo = _mm256_setzero_pd(), sum_hi = _mm256_setzero_pd();
        for (std::uint32_t k = s.first_weak; k < s.first_weak + s.weak_count; ++k) {
          const FlatWeak& w = fc.weak[k];
          __m256d val_lo = _mm256_setzero_pd(), val_hi = _mm256_setzero_pd();
          const FlatRect* r = fc.rects.data() + w.first_rect;
          for (std::uint32_t i = 0; i < w.rect_count; ++i, ++r) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[0]));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[1]));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[2]));
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[3]));
            // Wrapping 32-bit sum, then exactly to double: bias into signed range and back.
            const __m256i sum4 =
                _mm256_xor_si256(_mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(a, b), c), e), bias);
            const __m256d lo = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sum4)), two31);
            const __m256d hi = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sum4, 1)), two31);
            const __m256d wt = _mm256_set1_pd(r->weight);
            val_lo = _mm256_add_pd(val_lo, _mm256_mul_pd(wt, lo));
            val_hi = _mm256_add_pd(val_hi, _mm256_mul_pd(wt, hi));
          }
          const __m256d thr = _mm256_set1_pd(w.threshold);
          const __m256d fire_lo = _mm256_cmp_pd(val_lo, thr, _CMP_NLT_UQ);
          const __m256d fire_hi = _mm256_cmp_pd(val_hi, thr, _CMP_NLT_UQ);
          const __m256d l0 = _mm256_set1_pd(w.leaf0), l1 = _mm256_set1_pd(w.leaf1);
          sum_lo = _mm256_add_pd(sum_lo, _mm256_blendv_pd(l0, l1, fire_lo));
          sum_hi = _mm256_add_pd(sum_hi, _mm256_blendv_pd(l0, l1, fire_hi));
          const unsigned fire = (static_cast<unsigned>(_mm256_movemask_pd(fire_lo)) |
                                 static_cast<unsigned>(_mm256_movemask_pd(fire_hi)) << 4) &
                                alive;
          if (fire != 0) {
            const __m256i m = _mm256_cmpeq_epi32(
                _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(fire)), lane_bits), lane_bits);
            const FlatRect* pr = fc.rects.data() + w.first_rect;
            for (std::uint32_t i = 0; i < w.rect_count; ++i, ++pr) {
              const __m256i wv = _mm256_and_si256(m, _mm256_set1_epi32(pr->weight_i));
              __m256i* c0 = reinterpret_cast<__m256i*>(d + pr->paint_at[0]);
              _mm256_storeu_si256(c0, _mm256_add_epi32(_mm256_loadu_si256(c0), wv));
              __m256i* c1 = reinterpret_cast<__m256i*>(d + pr->paint_at[1]);
              _mm256_storeu_si256(c1, _mm256_sub_epi32(_mm256_loadu_si256(c1), wv));
              __m256i* c2 = reinterpret_cast<__m256i*>(d + pr->paint_at[2]);
              _mm256_storeu_si256(c2, _mm256_sub_epi32(_mm256_loadu_si256(c2), wv));
              __m256i* c3 = reinterpret_cast<__m256i*>(d + pr->paint_at[3]);
              _mm256_storeu_si256(c3, _mm256_add_epi32(_mm256_loadu_si256(c3), wv));
            }
          }
        }
        const __m256d tr = _mm256_set1_pd(s.treshold);
        const unsigned reject =
            (static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_lo, tr, _CMP_LT_OQ))) |
             static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_hi, tr, _CMP_LT_OQ))) << 4) &
            alive;
        rejected += static_cast<unsigned>(std::popcount(reject));
        alive &= ~reject;
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

}  // namespace

bool simd_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void scan_positions(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts, bool simd) {
  QV_CHECK(v.stride >= std::size_t{v.width} + 8);
  bool any_checked = false;
  for (const auto& w : fc.weak) any_checked |= w.checked;
  // Cascades that need per-read checks take the scalar kernel; OpenCV's never do.
  if (simd && !any_checked)
    scan_avx2(fc, v, counts);
  else
    scan_scalar(fc, v, counts);
}

}  // namespace quorvane::tindrel
