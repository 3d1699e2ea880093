// The lane loop's operations for 64-bit ARM, where NEON is always there: eight 32-bit lanes as
// two 4-lane halves, eight doubles as four 2-lane quarters (NeonOps), and the 16-bit cells of
// the sixteen-lane kernels (NeonCells16). The contract is at the top of lane_loop.h. Included
// inside lane_kernels_neon.cpp only.

namespace quorvane::tindrel::lanes {

// Carries eight neighbouring windows through a weak classifier: wrapping sums become a feature
// value in U32 or F64, a comparison turns that into a Fire, and the Fire both selects leaf values
// for the stage sum and, joined with Live, picks the cells to paint. A lane keeps its place in
// every form, lane l sitting in h[l / 4] of a 32-bit array and q[l / 2] of a double array. For
// sixteen windows, WideLanes runs NeonOps on each half and passes the two 32-bit masks to
// NeonCells16, which handles only the painting. The blocks at d are the only memory written.
#define QV_NEON_OP __attribute__((always_inline)) static inline

struct NeonOps {
  static constexpr std::uint32_t kLaneCount = kLanes;
  struct U32 {
    uint32x4_t h[2];
  };
  struct F64 {
    float64x2_t q[4];
  };
  // Both comparisons must fill both widths: select reads m64 and paint_mask reads m32, whichever
  // comparison made the mask.
  struct Fire {
    uint32x4_t m32[2];  // all-ones in the lanes that fire
    uint64x2_t m64[4];  // the same, widened to the double quarters
  };
  using Live = U32;

  QV_NEON_OP U32 zero_u32() { return {{vdupq_n_u32(0), vdupq_n_u32(0)}}; }
  QV_NEON_OP F64 zero_f64() {
    return {{vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0), vdupq_n_f64(0.0)}};
  }
  QV_NEON_OP U32 load(const std::uint32_t* p) { return {{vld1q_u32(p), vld1q_u32(p + 4)}}; }
  QV_NEON_OP U32 add(U32 a, U32 b) { return {{vaddq_u32(a.h[0], b.h[0]), vaddq_u32(a.h[1], b.h[1])}}; }
  using Paint = U32;
  QV_NEON_OP Paint paint_add(Paint a, Paint b) { return add(a, b); }
  QV_NEON_OP U32 sub(U32 a, U32 b) { return {{vsubq_u32(a.h[0], b.h[0]), vsubq_u32(a.h[1], b.h[1])}}; }
  QV_NEON_OP U32 mul(U32 a, std::int32_t w) {
    // The low 32 bits of a product are the same for signed and unsigned factors, so a negative
    // weight works: -1 becomes 0xFFFFFFFF, and times 5 gives 0xFFFFFFFB, which is -5.
    const uint32x4_t wt = vdupq_n_u32(static_cast<std::uint32_t>(w));
    return {{vmulq_u32(a.h[0], wt), vmulq_u32(a.h[1], wt)}};
  }
  QV_NEON_OP F64 add_product(F64 acc, double w, U32 s) {
    // Unsigned 32-bit sums are exact as doubles.
    const float64x2_t wt = vdupq_n_f64(w);
    for (int h = 0; h < 2; ++h) {
      const float64x2_t lo = vcvtq_f64_u64(vmovl_u32(vget_low_u32(s.h[h])));
      const float64x2_t hi = vcvtq_f64_u64(vmovl_high_u32(s.h[h]));
      // A fused vfmaq_f64 is no substitute here: it rounds once, so the low bits could differ from
      // the other instruction sets.
      acc.q[2 * h] = vaddq_f64(acc.q[2 * h], vmulq_f64(wt, lo));
      acc.q[2 * h + 1] = vaddq_f64(acc.q[2 * h + 1], vmulq_f64(wt, hi));
    }
    return acc;
  }
  QV_NEON_OP F64 add(F64 a, F64 b) {
    for (int q = 0; q < 4; ++q) a.q[q] = vaddq_f64(a.q[q], b.q[q]);
    return a;
  }
  QV_NEON_OP Fire fire_f64(F64 v, double t) {
    const float64x2_t thr = vdupq_n_f64(t);
    Fire f;
    // Inverting "less than" lets NaN fire, which a plain "greater or equal" would not. The
    // inversion goes through 32-bit lanes because NEON has no 64-bit vmvnq.
    for (int q = 0; q < 4; ++q)
      f.m64[q] = vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(vcltq_f64(v.q[q], thr))));
    f.m32[0] = vcombine_u32(vmovn_u64(f.m64[0]), vmovn_u64(f.m64[1]));
    f.m32[1] = vcombine_u32(vmovn_u64(f.m64[2]), vmovn_u64(f.m64[3]));
    return f;
  }
  QV_NEON_OP Fire fire_i32(U32 v, std::int32_t above) {
    const int32x4_t a = vdupq_n_s32(above);
    Fire f;
    for (int h = 0; h < 2; ++h) {
      f.m32[h] = vcgtq_s32(vreinterpretq_s32_u32(v.h[h]), a);
      const int32x4_t m = vreinterpretq_s32_u32(f.m32[h]);
      // The widening is signed so that all-ones stays all-ones over 64 bits. vbslq_f64 in select
      // works bit by bit, and a half-set mask would mix the two leaf values.
      f.m64[2 * h] = vreinterpretq_u64_s64(vmovl_s32(vget_low_s32(m)));
      f.m64[2 * h + 1] = vreinterpretq_u64_s64(vmovl_high_s32(m));
    }
    return f;
  }
  QV_NEON_OP F64 select(const Fire& f, double if_fired, double if_not) {
    const float64x2_t a = vdupq_n_f64(if_not), b = vdupq_n_f64(if_fired);
    F64 r;
    for (int q = 0; q < 4; ++q) r.q[q] = vbslq_f64(f.m64[q], b, a);
    return r;
  }
  QV_NEON_OP unsigned below(F64 s, double t) {
    static constexpr std::uint32_t kBit[4] = {1, 2, 4, 8};
    const uint32x4_t k = vld1q_u32(kBit);
    const float64x2_t tr = vdupq_n_f64(t);
    unsigned bits = 0;
    for (int h = 0; h < 2; ++h) {
      const uint32x4_t b = vcombine_u32(vmovn_u64(vcltq_f64(s.q[2 * h], tr)),
                                        vmovn_u64(vcltq_f64(s.q[2 * h + 1], tr)));
      // Each lane holds a different bit, so the sum across lanes acts as an OR. With lanes 5 and 7
      // below, the second half gives 2 + 8 = 10, shifted to 160.
      bits |= vaddvq_u32(vandq_u32(b, k)) << (4 * h);
    }
    return bits;
  }
  QV_NEON_OP Live live(unsigned bits) {
    static constexpr std::uint32_t kBit[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    const uint32x4_t b = vdupq_n_u32(bits);
    // Each lane tests its own bit: bits = 5 sets lanes 0 and 2, and 0 gives an empty mask, so
    // painting leaves the cells' values unchanged.
    return {{vtstq_u32(b, vld1q_u32(kBit)), vtstq_u32(b, vld1q_u32(kBit + 4))}};
  }
  QV_NEON_OP U32 paint_mask(const Fire& f, const Live& live) {
    return {{vandq_u32(f.m32[0], live.h[0]), vandq_u32(f.m32[1], live.h[1])}};
  }
  QV_NEON_OP U32 masked(U32 m, std::int32_t w) {
    const uint32x4_t wt = vdupq_n_u32(static_cast<std::uint32_t>(w));
    return {{vandq_u32(m.h[0], wt), vandq_u32(m.h[1], wt)}};
  }
  QV_NEON_OP void add_to(std::uint32_t* d, U32 v) {
    // The block is reloaded on each call, so corners that fall on the same block accumulate.
    vst1q_u32(d, vaddq_u32(vld1q_u32(d), v.h[0]));
    vst1q_u32(d + 4, vaddq_u32(vld1q_u32(d + 4), v.h[1]));
  }
  QV_NEON_OP void sub_from(std::uint32_t* d, U32 v) {
    vst1q_u32(d, vsubq_u32(vld1q_u32(d), v.h[0]));
    vst1q_u32(d + 4, vsubq_u32(vld1q_u32(d + 4), v.h[1]));
  }
};

// Sixteen 16-bit cells for the sixteen-lane kernels (WideLanes<NeonOps, NeonCells16>).
struct NeonCells16 {
  struct Paint {
    uint16x8_t h[2];
  };
  QV_NEON_OP Paint paint_add(Paint a, Paint b) {
    return {{vaddq_u16(a.h[0], b.h[0]), vaddq_u16(a.h[1], b.h[1])}};
  }
  // All-ones and zero 32-bit lanes keep their meaning in their low halves.
  QV_NEON_OP Paint narrow(const NeonOps::U32& lo, const NeonOps::U32& hi) {
    // The lower half must come first, so that cell l belongs to window l.
    return {{vcombine_u16(vmovn_u32(lo.h[0]), vmovn_u32(lo.h[1])),
             vcombine_u16(vmovn_u32(hi.h[0]), vmovn_u32(hi.h[1]))}};
  }
  QV_NEON_OP Paint masked(Paint m, std::int32_t w) {
    // For example, -3 becomes 0xFFFD, and adding that to a cell holding 5 wraps to 2.
    const uint16x8_t wt = vdupq_n_u16(static_cast<std::uint16_t>(w));  // wraps to the cell
    return {{vandq_u16(m.h[0], wt), vandq_u16(m.h[1], wt)}};
  }
  QV_NEON_OP void add_to(std::uint32_t* d, Paint v) {
    // Adding in 16-bit units keeps a carry from spilling into the neighbouring window's cell.
    auto* c = reinterpret_cast<std::uint16_t*>(d);
    vst1q_u16(c, vaddq_u16(vld1q_u16(c), v.h[0]));
    vst1q_u16(c + 8, vaddq_u16(vld1q_u16(c + 8), v.h[1]));
  }
  QV_NEON_OP void sub_from(std::uint32_t* d, Paint v) {
    auto* c = reinterpret_cast<std::uint16_t*>(d);
    vst1q_u16(c, vsubq_u16(vld1q_u16(c), v.h[0]));
    vst1q_u16(c + 8, vsubq_u16(vld1q_u16(c + 8), v.h[1]));
  }
};

#undef QV_NEON_OP

}  // namespace quorvane::tindrel::lanes
