// The window kernels: the portable and checked scalar ones, the AVX2 template for 32-bit and
// double feature values with its NEON counterparts, and the run-time choice between them.
#include "tindrel/window_kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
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

// The lane of the window at (x, y) in its row's blocks.
inline std::uint32_t* lane_of(const ScaleView& v, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t lane = x % v.lanes;
  return v.diff + (std::size_t{y - v.diff_row0} * v.stride + (x - lane)) * v.lanes + lane;
}

// Adds `mask & weight` at the corners of every rectangle: all-ones paints, zero leaves the
// cells as they are, so the caller needs no branch on whether the weak classifier fired.
inline void paint(const FlatCascade& fc, const RectCorners* corners, const FlatWeak& w,
                  std::uint32_t* d, std::uint32_t lanes, std::uint32_t mask) {
  for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
    const auto wi = static_cast<std::uint32_t>(fc.rects[r].weight_i) & mask;
    const RectCorners& c = corners[r];
    d[std::size_t(c.at[0]) * lanes] += wi;
    d[std::size_t(c.at[2]) * lanes] -= wi;
    d[std::size_t(c.at[3]) * lanes] -= wi;
    d[std::size_t(c.at[1]) * lanes] += wi;
  }
}

// A weak classifier with a rectangle past the window or missing leaf values, at (x, y): every
// read is bounds-tested and the leaf its branch takes must exist.
double weak_checked(const FlatCascade& fc, const FlatWeak& w, const ScaleView& v, std::uint32_t x,
                    std::uint32_t y, bool paints) {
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
  if (entry == 1 && paints) paint(fc, v.corners, w, lane_of(v, x, y), v.lanes, ~0u);
  return leaves[entry];
}

inline void set_depth(const ScaleView& v, std::uint32_t x, std::uint32_t y, std::size_t stages) {
  if (v.depth != nullptr)
    v.depth[std::size_t{y} * v.x_range + x] = static_cast<std::int32_t>(stages);
}

// One window, one lane at a time: the portable kernel, and the reference for the vector ones.
// (Handing windows that few lanes keep alive over to it measured slower than painting them
// with the lane mask.) `all_checked` evaluates every weak classifier through the checked path.
template <bool all_checked>
void window_scalar(const FlatCascade& fc, const ScaleView& v, std::uint32_t x, std::uint32_t y,
                   KernelCounts& counts) {
  const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x;
  std::uint32_t* d = lane_of(v, x, y);
  for (std::size_t si = 0; si < fc.stages.size(); ++si) {
    const FlatStage& s = fc.stages[si];
    const std::uint32_t paints = s.paints ? ~0u : 0u;
    double sum = 0.0;
    for (std::uint32_t k = s.first_weak; k < s.first_weak + s.weak_count; ++k) {
      const FlatWeak& w = fc.weak[k];
      if (all_checked || w.checked) {
        sum += weak_checked(fc, w, v, x, y, s.paints);
        continue;
      }
      double value = 0.0;
      for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
        const RectCorners& c = v.corners[r];
        const std::uint32_t sum4 = p[c.at[0]] + p[c.at[1]] - p[c.at[2]] - p[c.at[3]];
        value += fc.rects[r].weight * static_cast<double>(sum4);
      }
      // At least the threshold, or a NaN on either side, fires.
      const bool fire = !(value < w.threshold);
      paint(fc, v.corners, w, d, v.lanes, (0u - static_cast<std::uint32_t>(fire)) & paints);
      sum += fire ? w.leaf1 : w.leaf0;
    }
    if (sum < s.treshold) {
      ++counts.rejected;
      set_depth(v, x, y, si + 1);
      return;
    }
  }
  ++counts.accepted;
  counts.accepted_at.push_back({x, y});
  set_depth(v, x, y, fc.stages.size());
}

template <bool all_checked>
void scan_scalar(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  for (std::uint32_t y = v.y_begin; y < v.y_end; ++y)
    for (std::uint32_t x = v.x_begin; x < std::min(v.x_end, v.x_range); ++x)
      window_scalar<all_checked>(fc, v, x, y, counts);
}

#if defined(__x86_64__)

// All-ones in the lanes whose bit is set, for each of the 256 fire patterns of eight lanes.
struct LaneMasks {
  alignas(32) std::uint32_t m[256][kLanes];
  constexpr LaneMasks() : m{} {
    for (unsigned f = 0; f < 256; ++f)
      for (unsigned l = 0; l < kLanes; ++l) m[f][l] = (f >> l) & 1u ? 0xFFFFFFFFu : 0u;
  }
  const std::uint32_t* operator[](unsigned f) const { return m[f]; }
};
constexpr LaneMasks kLaneMasks;

#define QV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Paints the lanes of `m` (all-ones or zero per lane) for one weak classifier: whole-block
// updates, see ScaleView. Lanes that did not fire add zero.
QV_AVX2_INLINE void paint_lanes(const FlatCascade& fc, const RectCorners* corners,
                                const FlatWeak& w, std::uint32_t* d, __m256i m) {
  const FlatRect* pr = fc.rects.data() + w.first_rect;
  const RectCorners* pc = corners + w.first_rect;
  for (std::uint32_t i = 0; i < w.rect_count; ++i, ++pr, ++pc) {
    const __m256i wv = _mm256_and_si256(m, _mm256_set1_epi32(pr->weight_i));
    __m256i* c0 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pc->at[0]} * kLanes);
    _mm256_store_si256(c0, _mm256_add_epi32(_mm256_load_si256(c0), wv));
    __m256i* c1 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pc->at[2]} * kLanes);
    _mm256_store_si256(c1, _mm256_sub_epi32(_mm256_load_si256(c1), wv));
    __m256i* c2 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pc->at[3]} * kLanes);
    _mm256_store_si256(c2, _mm256_sub_epi32(_mm256_load_si256(c2), wv));
    __m256i* c3 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pc->at[1]} * kLanes);
    _mm256_store_si256(c3, _mm256_add_epi32(_mm256_load_si256(c3), wv));
  }
}

// The wrapping 32-bit rectangle sums of eight neighbouring windows.
QV_AVX2_INLINE __m256i rect_sums(const std::uint32_t* p, const RectCorners* r) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->at[0]));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->at[1]));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->at[2]));
  const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->at[3]));
  return _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(a, b), c), e);
}

// Feature values as doubles, each lane adding its rectangles in the scalar kernel's order.
struct DoubleValues {
  QV_AVX2_INLINE static void fire(const FlatCascade& fc, const RectCorners* corners,
                                  const FlatWeak& w, const std::uint32_t* p, __m256d& lo_mask,
                                  __m256d& hi_mask, unsigned& bits) {
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256d two31 = _mm256_set1_pd(2147483648.0);
    __m256d val_lo = _mm256_setzero_pd(), val_hi = _mm256_setzero_pd();
    const FlatRect* r = fc.rects.data() + w.first_rect;
    const RectCorners* c = corners + w.first_rect;
    for (std::uint32_t i = 0; i < w.rect_count; ++i, ++r, ++c) {
      // Unsigned sum to double exactly: bias into the signed range and back.
      const __m256i sum4 = _mm256_xor_si256(rect_sums(p, c), bias);
      const __m256d lo = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sum4)), two31);
      const __m256d hi = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sum4, 1)), two31);
      const __m256d wt = _mm256_set1_pd(r->weight);
      val_lo = _mm256_add_pd(val_lo, _mm256_mul_pd(wt, lo));
      val_hi = _mm256_add_pd(val_hi, _mm256_mul_pd(wt, hi));
    }
    // Not below the threshold, NaN included.
    const __m256d thr = _mm256_set1_pd(w.threshold);
    lo_mask = _mm256_cmp_pd(val_lo, thr, _CMP_NLT_UQ);
    hi_mask = _mm256_cmp_pd(val_hi, thr, _CMP_NLT_UQ);
    bits = static_cast<unsigned>(_mm256_movemask_pd(lo_mask)) |
           static_cast<unsigned>(_mm256_movemask_pd(hi_mask)) << 4;
  }
};

// Feature values of cascades whose values fit 32 bits: each value is the exact integer
// Σ weight·sum, so integer arithmetic and the integer form of the threshold give the same
// decisions as the doubles with less work.
struct Int32Values {
  QV_AVX2_INLINE static void fire(const FlatCascade& fc, const RectCorners* corners,
                                  const FlatWeak& w, const std::uint32_t* p, __m256d& lo_mask,
                                  __m256d& hi_mask, unsigned& bits) {
    __m256i value = _mm256_setzero_si256();
    const FlatRect* r = fc.rects.data() + w.first_rect;
    const RectCorners* c = corners + w.first_rect;
    for (std::uint32_t i = 0; i < w.rect_count; ++i, ++r, ++c)
      value = _mm256_add_epi32(value, _mm256_mullo_epi32(rect_sums(p, c), _mm256_set1_epi32(r->weight_i)));
    const __m256i fire_v = _mm256_cmpgt_epi32(value, _mm256_set1_epi32(w.fire_above));
    lo_mask = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(fire_v)));
    hi_mask = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(fire_v, 1)));
    bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fire_v)));
  }
};

// Counts and drops the live lanes whose stage sum is below the stage threshold (a NaN on
// either side does not reject); returns the lanes still alive.
QV_AVX2_INLINE unsigned end_stage(__m256d sum_lo, __m256d sum_hi, double treshold, unsigned alive,
                                  unsigned& reject) {
  const __m256d tr = _mm256_set1_pd(treshold);
  reject = (static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_lo, tr, _CMP_LT_OQ))) |
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_hi, tr, _CMP_LT_OQ))) << 4) &
           alive;
  return alive & ~reject;
}

// Eight neighbouring windows of one row at once. Each lane adds its stage sums in the order
// the scalar kernel does, so the results are identical; lanes whose window a stage rejected,
// or that lie past the row's last position, are masked out of painting and counting.
template <class Values>
__attribute__((target("avx2"))) void scan_avx2(const FlatCascade& fc, const ScaleView& v,
                                               KernelCounts& counts) {
  std::uint64_t accepted = 0, rejected = 0;
  const std::uint32_t x_end = std::min(v.x_end, v.x_range);
  for (std::uint32_t y = v.y_begin; y < v.y_end; ++y) {
    for (std::uint32_t x0 = v.x_begin; x0 < x_end; x0 += kLanes) {
      const std::uint32_t lanes = std::min<std::uint32_t>(kLanes, x_end - x0);
      unsigned alive = (1u << lanes) - 1;
      const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x0;
      std::uint32_t* d = v.diff + (std::size_t{y - v.diff_row0} * v.stride + x0) * kLanes;
      for (std::size_t si = 0; si < fc.stages.size(); ++si) {
        const FlatStage& s = fc.stages[si];
        const unsigned paints = s.paints ? 0xFFu : 0u;
        __m256d sum_lo = _mm256_setzero_pd(), sum_hi = _mm256_setzero_pd();
        const FlatWeak* w = fc.weak.data() + s.first_weak;
        for (std::uint32_t k = 0; k < s.weak_count; ++k, ++w) {
          __m256d fire_lo, fire_hi;
          unsigned bits;
          Values::fire(fc, v.corners, *w, p, fire_lo, fire_hi, bits);
          const __m256d l0 = _mm256_set1_pd(w->leaf0), l1 = _mm256_set1_pd(w->leaf1);
          sum_lo = _mm256_add_pd(sum_lo, _mm256_blendv_pd(l0, l1, fire_lo));
          sum_hi = _mm256_add_pd(sum_hi, _mm256_blendv_pd(l0, l1, fire_hi));
          const __m256i m = _mm256_load_si256(
              reinterpret_cast<const __m256i*>(kLaneMasks[bits & alive & paints]));
          paint_lanes(fc, v.corners, *w, d, m);
        }
        unsigned reject;
        alive = end_stage(sum_lo, sum_hi, s.treshold, alive, reject);
        rejected += static_cast<unsigned>(std::popcount(reject));
        if (v.depth != nullptr)
          for (unsigned m = reject; m != 0; m &= m - 1)
            set_depth(v, x0 + static_cast<std::uint32_t>(std::countr_zero(m)), y, si + 1);
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
      for (unsigned m = alive; m != 0; m &= m - 1) {
        const std::uint32_t x = x0 + static_cast<std::uint32_t>(std::countr_zero(m));
        counts.accepted_at.push_back({x, y});
        set_depth(v, x, y, fc.stages.size());
      }
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

#endif  // __x86_64__

#if defined(__aarch64__)

// The same two vector kernels for 64-bit ARM, where NEON is always there: eight lanes as two
// 4-lane halves of 32-bit integers, or four 2-lane quarters of doubles.
struct NeonFire {
  uint32x4_t m32[2];  // all-ones in the lanes that fire
  uint64x2_t m64[4];
};

#define QV_NEON_INLINE __attribute__((always_inline)) inline

// All-ones in the lanes of `bits` (bit l for lane l), as two halves.
QV_NEON_INLINE void lane_masks(unsigned bits, uint32x4_t& lo, uint32x4_t& hi) {
  static constexpr std::uint32_t kBit[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint32x4_t b = vdupq_n_u32(bits);
  lo = vtstq_u32(b, vld1q_u32(kBit));
  hi = vtstq_u32(b, vld1q_u32(kBit + 4));
}

// The lanes set in two halves of all-ones-or-zero masks, as bits.
QV_NEON_INLINE unsigned lane_bits(uint32x4_t lo, uint32x4_t hi) {
  static constexpr std::uint32_t kBit[4] = {1, 2, 4, 8};
  const uint32x4_t k = vld1q_u32(kBit);
  return vaddvq_u32(vandq_u32(lo, k)) | vaddvq_u32(vandq_u32(hi, k)) << 4;
}

// The lane masks widened to the double quarters: all-ones stays all-ones.
QV_NEON_INLINE void widen_masks(NeonFire& f) {
  for (int h = 0; h < 2; ++h) {
    const int32x4_t m = vreinterpretq_s32_u32(f.m32[h]);
    f.m64[2 * h] = vreinterpretq_u64_s64(vmovl_s32(vget_low_s32(m)));
    f.m64[2 * h + 1] = vreinterpretq_u64_s64(vmovl_high_s32(m));
  }
}

// Paints the lanes of `m` for one weak classifier: whole-block updates, see ScaleView.
QV_NEON_INLINE void paint_lanes_neon(const FlatCascade& fc, const RectCorners* corners,
                                     const FlatWeak& w, std::uint32_t* d, uint32x4_t m_lo,
                                     uint32x4_t m_hi) {
  const FlatRect* pr = fc.rects.data() + w.first_rect;
  const RectCorners* pc = corners + w.first_rect;
  for (std::uint32_t i = 0; i < w.rect_count; ++i, ++pr, ++pc) {
    const uint32x4_t wt = vdupq_n_u32(static_cast<std::uint32_t>(pr->weight_i));
    const uint32x4_t w_lo = vandq_u32(m_lo, wt), w_hi = vandq_u32(m_hi, wt);
    // Added at the corners the sum adds, subtracted at the ones it subtracts.
    std::uint32_t* c0 = d + std::ptrdiff_t{pc->at[0]} * kLanes;
    std::uint32_t* c1 = d + std::ptrdiff_t{pc->at[2]} * kLanes;
    std::uint32_t* c2 = d + std::ptrdiff_t{pc->at[3]} * kLanes;
    std::uint32_t* c3 = d + std::ptrdiff_t{pc->at[1]} * kLanes;
    vst1q_u32(c0, vaddq_u32(vld1q_u32(c0), w_lo));
    vst1q_u32(c0 + 4, vaddq_u32(vld1q_u32(c0 + 4), w_hi));
    vst1q_u32(c1, vsubq_u32(vld1q_u32(c1), w_lo));
    vst1q_u32(c1 + 4, vsubq_u32(vld1q_u32(c1 + 4), w_hi));
    vst1q_u32(c2, vsubq_u32(vld1q_u32(c2), w_lo));
    vst1q_u32(c2 + 4, vsubq_u32(vld1q_u32(c2 + 4), w_hi));
    vst1q_u32(c3, vaddq_u32(vld1q_u32(c3), w_lo));
    vst1q_u32(c3 + 4, vaddq_u32(vld1q_u32(c3 + 4), w_hi));
  }
}

// The wrapping 32-bit rectangle sums of eight neighbouring windows, half `h` (lanes 4h … 4h+3).
QV_NEON_INLINE uint32x4_t rect_sums_neon(const std::uint32_t* p, const RectCorners* r, int h) {
  const std::uint32_t* q = p + 4 * h;
  const uint32x4_t a = vld1q_u32(q + r->at[0]), b = vld1q_u32(q + r->at[1]);
  const uint32x4_t c = vld1q_u32(q + r->at[2]), e = vld1q_u32(q + r->at[3]);
  return vsubq_u32(vsubq_u32(vaddq_u32(a, b), c), e);
}

// Feature values as doubles, each lane adding its rectangles in the scalar kernel's order.
struct NeonDoubleValues {
  QV_NEON_INLINE static void fire(const FlatCascade& fc, const RectCorners* corners,
                                  const FlatWeak& w, const std::uint32_t* p, NeonFire& f) {
    float64x2_t val[4] = {vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)};
    const FlatRect* r = fc.rects.data() + w.first_rect;
    const RectCorners* c = corners + w.first_rect;
    for (std::uint32_t i = 0; i < w.rect_count; ++i, ++r, ++c) {
      const float64x2_t wt = vdupq_n_f64(r->weight);
      for (int h = 0; h < 2; ++h) {
        // Unsigned 32-bit sums are exact as doubles.
        const uint32x4_t sum4 = rect_sums_neon(p, c, h);
        const float64x2_t lo = vcvtq_f64_u64(vmovl_u32(vget_low_u32(sum4)));
        const float64x2_t hi = vcvtq_f64_u64(vmovl_high_u32(sum4));
        val[2 * h] = vaddq_f64(val[2 * h], vmulq_f64(wt, lo));
        val[2 * h + 1] = vaddq_f64(val[2 * h + 1], vmulq_f64(wt, hi));
      }
    }
    // Not below the threshold, NaN included.
    const float64x2_t thr = vdupq_n_f64(w.threshold);
    for (int q = 0; q < 4; ++q)
      f.m64[q] = vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(vcltq_f64(val[q], thr))));
    f.m32[0] = vcombine_u32(vmovn_u64(f.m64[0]), vmovn_u64(f.m64[1]));
    f.m32[1] = vcombine_u32(vmovn_u64(f.m64[2]), vmovn_u64(f.m64[3]));
  }
};

// Feature values of cascades whose values fit 32 bits, in integer arithmetic: see Int32Values.
struct NeonInt32Values {
  QV_NEON_INLINE static void fire(const FlatCascade& fc, const RectCorners* corners,
                                  const FlatWeak& w, const std::uint32_t* p, NeonFire& f) {
    uint32x4_t value[2] = {vdupq_n_u32(0), vdupq_n_u32(0)};
    const FlatRect* r = fc.rects.data() + w.first_rect;
    const RectCorners* c = corners + w.first_rect;
    for (std::uint32_t i = 0; i < w.rect_count; ++i, ++r, ++c) {
      // Wrapping products and sums, as unsigned 32-bit arithmetic.
      const uint32x4_t wt = vdupq_n_u32(static_cast<std::uint32_t>(r->weight_i));
      for (int h = 0; h < 2; ++h) value[h] = vmlaq_u32(value[h], rect_sums_neon(p, c, h), wt);
    }
    const int32x4_t above = vdupq_n_s32(w.fire_above);
    for (int h = 0; h < 2; ++h) f.m32[h] = vcgtq_s32(vreinterpretq_s32_u32(value[h]), above);
    widen_masks(f);
  }
};

// Eight neighbouring windows of one row at once, as scan_avx2 does it.
template <class Values>
void scan_neon(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  std::uint64_t accepted = 0, rejected = 0;
  const std::uint32_t x_end = std::min(v.x_end, v.x_range);
  for (std::uint32_t y = v.y_begin; y < v.y_end; ++y) {
    for (std::uint32_t x0 = v.x_begin; x0 < x_end; x0 += kLanes) {
      const std::uint32_t lanes = std::min<std::uint32_t>(kLanes, x_end - x0);
      unsigned alive = (1u << lanes) - 1;
      const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x0;
      std::uint32_t* d = v.diff + (std::size_t{y - v.diff_row0} * v.stride + x0) * kLanes;
      for (std::size_t si = 0; si < fc.stages.size(); ++si) {
        const FlatStage& s = fc.stages[si];
        uint32x4_t live_lo, live_hi;
        lane_masks(s.paints ? alive : 0u, live_lo, live_hi);
        float64x2_t sum[4] = {vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)};
        const FlatWeak* w = fc.weak.data() + s.first_weak;
        for (std::uint32_t k = 0; k < s.weak_count; ++k, ++w) {
          NeonFire f;
          Values::fire(fc, v.corners, *w, p, f);
          const float64x2_t l0 = vdupq_n_f64(w->leaf0), l1 = vdupq_n_f64(w->leaf1);
          for (int q = 0; q < 4; ++q) sum[q] = vaddq_f64(sum[q], vbslq_f64(f.m64[q], l1, l0));
          paint_lanes_neon(fc, v.corners, *w, d, vandq_u32(f.m32[0], live_lo),
                           vandq_u32(f.m32[1], live_hi));
        }
        // A NaN on either side does not reject.
        const float64x2_t tr = vdupq_n_f64(s.treshold);
        uint32x4_t below[2];
        for (int h = 0; h < 2; ++h)
          below[h] = vcombine_u32(vmovn_u64(vcltq_f64(sum[2 * h], tr)),
                                  vmovn_u64(vcltq_f64(sum[2 * h + 1], tr)));
        const unsigned reject = lane_bits(below[0], below[1]) & alive;
        alive &= ~reject;
        rejected += static_cast<unsigned>(std::popcount(reject));
        if (v.depth != nullptr)
          for (unsigned m = reject; m != 0; m &= m - 1)
            set_depth(v, x0 + static_cast<std::uint32_t>(std::countr_zero(m)), y, si + 1);
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
      for (unsigned m = alive; m != 0; m &= m - 1) {
        const std::uint32_t x = x0 + static_cast<std::uint32_t>(std::countr_zero(m));
        counts.accepted_at.push_back({x, y});
        set_depth(v, x, y, fc.stages.size());
      }
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

#endif  // __aarch64__

bool vector_int32_handles(const FlatCascade& fc, std::uint32_t lanes) noexcept {
  return lanes == kLanes && !fc.any_checked && fc.fits_int32;
}
bool vector_double_handles(const FlatCascade& fc, std::uint32_t lanes) noexcept {
  return lanes == kLanes && !fc.any_checked;
}

bool handles_all(const FlatCascade&, std::uint32_t) noexcept { return true; }

struct WindowKernel {
  const char* name;
  bool (*cpu)() noexcept;
  bool (*handles)(const FlatCascade&, std::uint32_t lanes) noexcept;
  void (*fn)(const FlatCascade&, const ScaleView&, KernelCounts&);
};

// Fastest first; the portable kernel is the fallback for every cascade.
constexpr std::array kWindowKernels{
#if defined(__x86_64__)
    WindowKernel{"avx2 int32", common::cpu_has_avx2, vector_int32_handles, scan_avx2<Int32Values>},
    WindowKernel{"avx2 double", common::cpu_has_avx2, vector_double_handles, scan_avx2<DoubleValues>},
#elif defined(__aarch64__)
    WindowKernel{"neon int32", common::cpu_any, vector_int32_handles, scan_neon<NeonInt32Values>},
    WindowKernel{"neon double", common::cpu_any, vector_double_handles, scan_neon<NeonDoubleValues>},
#endif
    WindowKernel{"portable", common::cpu_any, handles_all, scan_scalar<false>},
    WindowKernel{"checked", common::cpu_any, handles_all, scan_scalar<true>},
};
constexpr std::size_t kPortable = kWindowKernels.size() - 2;

class WindowKernelChoice final : public common::KernelChoice {
 public:
  const char* family() const noexcept override { return "window kernel"; }
  std::size_t size() const noexcept override { return kWindowKernels.size(); }
  const char* name(std::size_t i) const noexcept override { return kWindowKernels[i].name; }
  bool usable(std::size_t i) const noexcept override { return kWindowKernels[i].cpu(); }
  void force(int i) noexcept override { forced_.store(i, std::memory_order_relaxed); }
  std::size_t index() const noexcept override {
    const int f = forced_.load(std::memory_order_relaxed);
    return f >= 0 ? static_cast<std::size_t>(f) : kPortable;
  }

  // The kernel for this cascade: the forced one if it can run it, else the fastest that can.
  const WindowKernel& pick(const FlatCascade& fc, std::uint32_t lanes, KernelPick p) const noexcept {
    if (p == KernelPick::Portable) return kWindowKernels[kPortable];
    const int f = forced_.load(std::memory_order_relaxed);
    if (f >= 0 && kWindowKernels[f].handles(fc, lanes)) return kWindowKernels[f];
    static const auto cpu = [] {
      std::array<bool, kWindowKernels.size()> c{};
      for (std::size_t i = 0; i < c.size(); ++i) c[i] = kWindowKernels[i].cpu();
      return c;
    }();
    for (std::size_t i = 0; i < kWindowKernels.size(); ++i)
      if (cpu[i] && kWindowKernels[i].handles(fc, lanes)) return kWindowKernels[i];
    return kWindowKernels[kPortable];
  }

 private:
  std::atomic<int> forced_{-1};
};

WindowKernelChoice g_window_kernels;

}  // namespace

common::KernelChoice& window_kernel_choice() noexcept { return g_window_kernels; }

const char* window_kernel_name(const FlatCascade& fc, std::uint32_t lanes,
                               KernelPick pick) noexcept {
  return g_window_kernels.pick(fc, lanes, pick).name;
}

void resolve_blocks(std::uint32_t* blocks, std::size_t stride, std::uint32_t lanes,
                    std::uint32_t width, std::uint32_t height, std::uint32_t* out,
                    std::size_t out_stride) {
  if (lanes == 1) {
    // A plain difference array: a running sum along each row plus the finished row above.
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint32_t* row = blocks + std::size_t{y} * stride;
      std::uint32_t* dst = out + std::size_t{y} * out_stride;
      const std::uint32_t* above = y == 0 ? nullptr : dst - out_stride;
      std::uint32_t run = 0;
      for (std::uint32_t x = 0; x < width; ++x) {
        run += row[x];
        dst[x] = above == nullptr ? run : run + above[x];
      }
    }
    return;
  }
  QV_CHECK(lanes == kLanes);
  // Running sums over rows and columns, lane by lane: block (y, c) becomes the sum of all
  // blocks at or above y and at or left of c.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t* row = blocks + std::size_t{y} * stride * kLanes;
    const std::uint32_t* above = y == 0 ? nullptr : row - stride * kLanes;
    std::uint32_t run[kLanes] = {};
    for (std::uint32_t c = 0; c < width; ++c) {
      std::uint32_t* b = row + std::size_t{c} * kLanes;
      for (std::uint32_t l = 0; l < kLanes; ++l) {
        run[l] += b[l];
        b[l] = above == nullptr ? run[l] : run[l] + above[std::size_t{c} * kLanes + l];
      }
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t* row = blocks + std::size_t{y} * stride * kLanes;
    std::uint32_t* dst = out + std::size_t{y} * out_stride;
    for (std::uint32_t x = 0; x < width; ++x) dst[x] = lane_sum(row, kLanes, x);
  }
}

void scan_positions(const FlatCascade& fc, const ScaleView& view, KernelCounts& counts,
                    KernelPick pick) {
  QV_CHECK(view.stride >= std::size_t{view.width} + 8);
  QV_CHECK(fc.rects.empty() || view.corners != nullptr ||
           (fc.stride == view.stride && fc.corners.size() == fc.rects.size()));
  QV_CHECK(view.lanes == 1 || view.lanes == kLanes);
  QV_CHECK(view.x_begin % kLanes == 0);
  ScaleView v = view;
  if (v.corners == nullptr) v.corners = fc.corners.data();
  g_window_kernels.pick(fc, v.lanes, pick).fn(fc, v, counts);
}

}  // namespace quorvane::tindrel
