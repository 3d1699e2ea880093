// The lane loop's operations for WebAssembly SIMD128, which a module has or lacks as a whole
// (it is built with -msimd128): eight 32-bit lanes as two 4-lane halves, eight doubles as four
// 2-lane quarters, as on NEON (Simd128Ops), and the 16-bit cells of the sixteen-lane kernels
// (Simd128Cells16). The contract is at the top of lane_loop.h. Included inside
// lane_kernels_simd128.cpp only.

namespace quorvane::tindrel::lanes {

#define QV_SIMD128_OP __attribute__((always_inline)) static inline

struct Simd128Ops {
  static constexpr std::uint32_t kLaneCount = kLanes;
  struct U32 {
    v128_t h[2];
  };
  struct F64 {
    v128_t q[4];
  };
  struct Fire {
    v128_t m32[2];  // all-ones in the lanes that fire
    v128_t m64[4];  // the same, widened to the double quarters
  };
  using Live = U32;

  QV_SIMD128_OP U32 zero_u32() { return {{wasm_i32x4_splat(0), wasm_i32x4_splat(0)}}; }
  QV_SIMD128_OP F64 zero_f64() {
    const v128_t z = wasm_f64x2_splat(0.0);
    return {{z, z, z, z}};
  }
  QV_SIMD128_OP U32 load(const std::uint32_t* p) {
    return {{wasm_v128_load(p), wasm_v128_load(p + 4)}};
  }
  QV_SIMD128_OP U32 add(U32 a, U32 b) {
    return {{wasm_i32x4_add(a.h[0], b.h[0]), wasm_i32x4_add(a.h[1], b.h[1])}};
  }
  using Paint = U32;
  QV_SIMD128_OP Paint paint_add(Paint a, Paint b) { return add(a, b); }
  QV_SIMD128_OP U32 sub(U32 a, U32 b) {
    return {{wasm_i32x4_sub(a.h[0], b.h[0]), wasm_i32x4_sub(a.h[1], b.h[1])}};
  }
  QV_SIMD128_OP U32 mul(U32 a, std::int32_t w) {
    const v128_t wt = wasm_i32x4_splat(w);
    return {{wasm_i32x4_mul(a.h[0], wt), wasm_i32x4_mul(a.h[1], wt)}};
  }
  QV_SIMD128_OP F64 add_product(F64 acc, double w, U32 s) {
    // Unsigned 32-bit sums are exact as doubles; the product and the sum stay two roundings.
    const v128_t wt = wasm_f64x2_splat(w);
    for (int h = 0; h < 2; ++h) {
      const v128_t lo = wasm_f64x2_convert_low_u32x4(s.h[h]);
      const v128_t hi = wasm_f64x2_convert_low_u32x4(wasm_i32x4_shuffle(s.h[h], s.h[h], 2, 3, 0, 1));
      acc.q[2 * h] = wasm_f64x2_add(acc.q[2 * h], wasm_f64x2_mul(wt, lo));
      acc.q[2 * h + 1] = wasm_f64x2_add(acc.q[2 * h + 1], wasm_f64x2_mul(wt, hi));
    }
    return acc;
  }
  QV_SIMD128_OP F64 add(F64 a, F64 b) {
    for (int q = 0; q < 4; ++q) a.q[q] = wasm_f64x2_add(a.q[q], b.q[q]);
    return a;
  }
  QV_SIMD128_OP Fire fire_f64(F64 v, double t) {
    const v128_t thr = wasm_f64x2_splat(t);
    Fire f;
    for (int q = 0; q < 4; ++q) f.m64[q] = wasm_v128_not(wasm_f64x2_lt(v.q[q], thr));
    // The low halves of the 64-bit masks are the 32-bit ones.
    f.m32[0] = wasm_i32x4_shuffle(f.m64[0], f.m64[1], 0, 2, 4, 6);
    f.m32[1] = wasm_i32x4_shuffle(f.m64[2], f.m64[3], 0, 2, 4, 6);
    return f;
  }
  QV_SIMD128_OP Fire fire_i32(U32 v, std::int32_t above) {
    const v128_t a = wasm_i32x4_splat(above);
    Fire f;
    for (int h = 0; h < 2; ++h) {
      f.m32[h] = wasm_i32x4_gt(v.h[h], a);
      f.m64[2 * h] = wasm_i64x2_extend_low_i32x4(f.m32[h]);
      f.m64[2 * h + 1] = wasm_i64x2_extend_high_i32x4(f.m32[h]);
    }
    return f;
  }
  QV_SIMD128_OP F64 select(const Fire& f, double if_fired, double if_not) {
    const v128_t a = wasm_f64x2_splat(if_fired), b = wasm_f64x2_splat(if_not);
    F64 r;
    for (int q = 0; q < 4; ++q) r.q[q] = wasm_v128_bitselect(a, b, f.m64[q]);
    return r;
  }
  QV_SIMD128_OP unsigned below(F64 s, double t) {
    const v128_t tr = wasm_f64x2_splat(t);
    unsigned bits = 0;
    for (int q = 0; q < 4; ++q) bits |= wasm_i64x2_bitmask(wasm_f64x2_lt(s.q[q], tr)) << (2 * q);
    return bits;
  }
  QV_SIMD128_OP Live live(unsigned bits) {
    const v128_t b = wasm_i32x4_splat(static_cast<std::int32_t>(bits));
    const v128_t zero = wasm_i32x4_splat(0);
    return {{wasm_i32x4_ne(wasm_v128_and(b, wasm_i32x4_make(1, 2, 4, 8)), zero),
             wasm_i32x4_ne(wasm_v128_and(b, wasm_i32x4_make(16, 32, 64, 128)), zero)}};
  }
  QV_SIMD128_OP U32 paint_mask(const Fire& f, const Live& live) {
    return {{wasm_v128_and(f.m32[0], live.h[0]), wasm_v128_and(f.m32[1], live.h[1])}};
  }
  QV_SIMD128_OP U32 masked(U32 m, std::int32_t w) {
    const v128_t wt = wasm_i32x4_splat(w);
    return {{wasm_v128_and(m.h[0], wt), wasm_v128_and(m.h[1], wt)}};
  }
  QV_SIMD128_OP void add_to(std::uint32_t* d, U32 v) {
    wasm_v128_store(d, wasm_i32x4_add(wasm_v128_load(d), v.h[0]));
    wasm_v128_store(d + 4, wasm_i32x4_add(wasm_v128_load(d + 4), v.h[1]));
  }
  QV_SIMD128_OP void sub_from(std::uint32_t* d, U32 v) {
    wasm_v128_store(d, wasm_i32x4_sub(wasm_v128_load(d), v.h[0]));
    wasm_v128_store(d + 4, wasm_i32x4_sub(wasm_v128_load(d + 4), v.h[1]));
  }
};

// Sixteen 16-bit cells for the sixteen-lane kernels (WideLanes<Simd128Ops, Simd128Cells16>).
struct Simd128Cells16 {
  struct Paint {
    v128_t h[2];
  };
  QV_SIMD128_OP Paint paint_add(Paint a, Paint b) {
    return {{wasm_i16x8_add(a.h[0], b.h[0]), wasm_i16x8_add(a.h[1], b.h[1])}};
  }
  // The signed saturating narrow keeps all-ones (-1) and zero.
  QV_SIMD128_OP Paint narrow(const Simd128Ops::U32& lo, const Simd128Ops::U32& hi) {
    return {{wasm_i16x8_narrow_i32x4(lo.h[0], lo.h[1]), wasm_i16x8_narrow_i32x4(hi.h[0], hi.h[1])}};
  }
  QV_SIMD128_OP Paint masked(Paint m, std::int32_t w) {
    const v128_t wt = wasm_i16x8_splat(static_cast<std::int16_t>(w));  // wraps to the cell
    return {{wasm_v128_and(m.h[0], wt), wasm_v128_and(m.h[1], wt)}};
  }
  QV_SIMD128_OP void add_to(std::uint32_t* d, Paint v) {
    wasm_v128_store(d, wasm_i16x8_add(wasm_v128_load(d), v.h[0]));
    wasm_v128_store(d + 4, wasm_i16x8_add(wasm_v128_load(d + 4), v.h[1]));
  }
  QV_SIMD128_OP void sub_from(std::uint32_t* d, Paint v) {
    wasm_v128_store(d, wasm_i16x8_sub(wasm_v128_load(d), v.h[0]));
    wasm_v128_store(d + 4, wasm_i16x8_sub(wasm_v128_load(d + 4), v.h[1]));
  }
};

#undef QV_SIMD128_OP

}  // namespace quorvane::tindrel::lanes
