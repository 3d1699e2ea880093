#include "tindrel/window_kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  return v.diff + (std::size_t{y} * v.stride + (x - lane)) * v.lanes + lane;
}

inline void paint(const FlatCascade& fc, const FlatWeak& w, std::uint32_t* d,
                  std::uint32_t lanes) {
  for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
    const FlatRect& fr = fc.rects[r];
    const auto wi = static_cast<std::uint32_t>(fr.weight_i);
    d[std::size_t(fr.paint_at[0]) * lanes] += wi;
    d[std::size_t(fr.paint_at[1]) * lanes] -= wi;
    d[std::size_t(fr.paint_at[2]) * lanes] -= wi;
    d[std::size_t(fr.paint_at[3]) * lanes] += wi;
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
  if (entry == 1) paint(fc, w, lane_of(v, x, y), v.lanes);
  return leaves[entry];
}

// One window, one lane at a time: the portable kernel, and the reference for the vector one.
// `first_stage` lets a vector kernel hand over a window that only few lanes keep alive.
void window_scalar(const FlatCascade& fc, const ScaleView& v, std::uint32_t x, std::uint32_t y,
                   KernelCounts& counts, std::size_t first_stage = 0) {
  const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x;
  std::uint32_t* d = lane_of(v, x, y);
  for (std::size_t si = first_stage; si < fc.stages.size(); ++si) {
    const FlatStage& s = fc.stages[si];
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
        paint(fc, w, d, v.lanes);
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

// Paints the firing lanes `fire` of one weak classifier: whole-block updates, see ScaleView.
__attribute__((target("avx2"), always_inline)) inline void paint_lanes(
    const FlatCascade& fc, const FlatWeak& w, std::uint32_t* d, unsigned fire) {
  const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks[fire]));
  const FlatRect* pr = fc.rects.data() + w.first_rect;
  for (std::uint32_t i = 0; i < w.rect_count; ++i, ++pr) {
    const __m256i wv = _mm256_and_si256(m, _mm256_set1_epi32(pr->weight_i));
    __m256i* c0 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pr->paint_at[0]} * kLanes);
    _mm256_store_si256(c0, _mm256_add_epi32(_mm256_load_si256(c0), wv));
    __m256i* c1 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pr->paint_at[1]} * kLanes);
    _mm256_store_si256(c1, _mm256_sub_epi32(_mm256_load_si256(c1), wv));
    __m256i* c2 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pr->paint_at[2]} * kLanes);
    _mm256_store_si256(c2, _mm256_sub_epi32(_mm256_load_si256(c2), wv));
    __m256i* c3 = reinterpret_cast<__m256i*>(d + std::ptrdiff_t{pr->paint_at[3]} * kLanes);
    _mm256_store_si256(c3, _mm256_add_epi32(_mm256_load_si256(c3), wv));
  }
}

// Counts and drops the live lanes whose stage sum is below the stage threshold (a NaN on
// either side does not reject); returns the lanes still alive.
__attribute__((target("avx2"), always_inline)) inline unsigned end_stage(
    __m256d sum_lo, __m256d sum_hi, double treshold, unsigned alive, std::uint64_t& rejected) {
  const __m256d tr = _mm256_set1_pd(treshold);
  const unsigned reject =
      (static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_lo, tr, _CMP_LT_OQ))) |
       static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(sum_hi, tr, _CMP_LT_OQ))) << 4) &
      alive;
  rejected += static_cast<unsigned>(std::popcount(reject));
  return alive & ~reject;
}

// Eight neighbouring windows of one row at once. Each lane adds its doubles in the order the
// scalar kernel does, so the results are identical; lanes whose window a stage rejected, or
// that lie past the row's last position, are masked out of painting and counting.
__attribute__((target("avx2"))) void scan_avx2(const FlatCascade& fc, const ScaleView& v,
                                               KernelCounts& counts) {
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256d two31 = _mm256_set1_pd(2147483648.0);
  std::uint64_t accepted = 0, rejected = 0;
  for (std::uint32_t y = 0; y < v.y_range; ++y) {
    for (std::uint32_t x0 = 0; x0 < v.x_range; x0 += 8) {
      const std::uint32_t lanes = std::min<std::uint32_t>(8, v.x_range - x0);
      unsigned alive = (1u << lanes) - 1;
      const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x0;
      std::uint32_t* d = v.diff + (std::size_t{y} * v.stride + x0) * kLanes;
      for (const FlatStage& s : fc.stages) {
        __m256d sum_lo = _mm256_setzero_pd(), sum_hi = _mm256_setzero_pd();
        for (std::uint32_t k = s.first_weak; k < s.first_weak + s.weak_count; ++k) {
          const FlatWeak& w = fc.weak[k];
          __m256d val_lo = _mm256_setzero_pd(), val_hi = _mm256_setzero_pd();
          const FlatRect* r = fc.rects.data() + w.first_rect;
          const std::uint32_t rect_count = w.rect_count;
          for (std::uint32_t i = 0; i < rect_count; ++i, ++r) {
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
          if (fire != 0) paint_lanes(fc, w, d, fire);
        }
        alive = end_stage(sum_lo, sum_hi, s.treshold, alive, rejected);
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

// The vector kernel for cascades whose feature values fit 32 bits: each value is the exact
// integer Σ weight·sum, so integer arithmetic and the integer form of the threshold give the
// same decisions as the doubles with less work. The stage sums stay doubles, added in order.
__attribute__((target("avx2"))) void scan_avx2_int(const FlatCascade& fc, const ScaleView& v,
                                                   KernelCounts& counts) {
  std::uint64_t accepted = 0, rejected = 0;
  for (std::uint32_t y = 0; y < v.y_range; ++y) {
    for (std::uint32_t x0 = 0; x0 < v.x_range; x0 += kLanes) {
      const std::uint32_t lanes = std::min<std::uint32_t>(kLanes, v.x_range - x0);
      unsigned alive = (1u << lanes) - 1;
      const std::uint32_t* p = v.ii + std::size_t{y} * v.stride + x0;
      std::uint32_t* d = v.diff + (std::size_t{y} * v.stride + x0) * kLanes;
      for (std::size_t si = 0; si < fc.stages.size(); ++si) {
        // With one window left, the scalar kernel finishes it for less work.
        if (std::popcount(alive) <= 1) {
          for (unsigned m = alive; m != 0; m &= m - 1)
            window_scalar(fc, v, x0 + static_cast<std::uint32_t>(std::countr_zero(m)), y, counts, si);
          alive = 0;
          break;
        }
        const FlatStage& s = fc.stages[si];
        __m256d sum_lo = _mm256_setzero_pd(), sum_hi = _mm256_setzero_pd();
        const FlatWeak* w = fc.weak.data() + s.first_weak;
        for (std::uint32_t k = 0; k < s.weak_count; ++k, ++w) {
          __m256i value = _mm256_setzero_si256();
          const FlatRect* r = fc.rects.data() + w->first_rect;
          for (std::uint32_t i = 0; i < w->rect_count; ++i, ++r) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[0]));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[1]));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[2]));
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r->sum_at[3]));
            const __m256i sum4 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(a, b), c), e);
            value = _mm256_add_epi32(value, _mm256_mullo_epi32(sum4, _mm256_set1_epi32(r->weight_i)));
          }
          const __m256i fire_v = _mm256_cmpgt_epi32(value, _mm256_set1_epi32(w->fire_above));
          const __m256d fire_lo = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(fire_v)));
          const __m256d fire_hi = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(fire_v, 1)));
          const __m256d l0 = _mm256_set1_pd(w->leaf0), l1 = _mm256_set1_pd(w->leaf1);
          sum_lo = _mm256_add_pd(sum_lo, _mm256_blendv_pd(l0, l1, fire_lo));
          sum_hi = _mm256_add_pd(sum_hi, _mm256_blendv_pd(l0, l1, fire_hi));
          const unsigned fire =
              static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fire_v))) & alive;
          if (fire != 0) paint_lanes(fc, *w, d, fire);
        }
        alive = end_stage(sum_lo, sum_hi, s.treshold, alive, rejected);
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

#endif  // __x86_64__

}  // namespace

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
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t cell = 0;
      for (std::uint32_t l = 0; l < kLanes && l <= x; ++l) cell += row[std::size_t{x - l} * kLanes + l];
      dst[x] = cell;
    }
  }
}

bool simd_available() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

void scan_positions(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts, bool simd) {
  QV_CHECK(v.stride >= std::size_t{v.width} + 8 && fc.stride == v.stride);
  QV_CHECK(v.lanes == 1 || v.lanes == kLanes);
  simd = simd && v.lanes == kLanes;
#if defined(__x86_64__)
  // Cascades that need per-read checks take the scalar kernel; OpenCV's never do.
  if (simd && !fc.any_checked && fc.fits_int32)
    return scan_avx2_int(fc, v, counts);
  if (simd && !fc.any_checked) return scan_avx2(fc, v, counts);
#else
  (void)simd;
#endif
  scan_scalar(fc, v, counts);
}

}  // namespace quorvane::tindrel
