// The lane loop's operations for AVX-512 (F, BW, DQ, VL), in two widths. Avx512Ops: the eight
// 32-bit lanes in a 256-bit register, the eight doubles in one 512-bit register. Avx512x16Ops:
// sixteen lanes, the 32-bit ones in a 512-bit register and the doubles in two, painting blocks
// of sixteen 16-bit cells (FlatCascade::cells_fit_int16), so that each 256-bit update of a
// block serves sixteen windows. Both keep the lanes that fire, fall below a threshold or are
// painted in a mask register instead of a vector, so no blend or mask table is needed. The contract
// is at the top of lane_loop.h. Included inside lane_kernels_avx512.cpp's target region only.

namespace quorvane::tindrel::lanes {

#define QV_AVX512_OP __attribute__((always_inline)) static inline

struct Avx512Ops {
  static constexpr std::uint32_t kLaneCount = kLanes;
  using U32 = __m256i;
  using F64 = __m512d;
  using Fire = __mmask8;
  using Live = __mmask8;

  QV_AVX512_OP U32 zero_u32() { return _mm256_setzero_si256(); }
  QV_AVX512_OP F64 zero_f64() { return _mm512_setzero_pd(); }
  QV_AVX512_OP U32 load(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  QV_AVX512_OP U32 add(U32 a, U32 b) { return _mm256_add_epi32(a, b); }
  using Paint = U32;
  QV_AVX512_OP Paint paint_add(Paint a, Paint b) { return add(a, b); }
  QV_AVX512_OP U32 sub(U32 a, U32 b) { return _mm256_sub_epi32(a, b); }
  QV_AVX512_OP U32 mul(U32 a, std::int32_t w) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(w)); }
  QV_AVX512_OP F64 add_product(F64 acc, double w, U32 s) {
    // The unsigned conversion is exact; product and sum stay two roundings, as everywhere.
    // (The zero-masked form with every lane set: the plain one trips g++ 12's
    // uninitialised-value warning inside its own header.)
    const __m512d d = _mm512_maskz_cvtepu32_pd(0xFF, s);
    return _mm512_add_pd(acc, _mm512_mul_pd(_mm512_set1_pd(w), d));
  }
  QV_AVX512_OP F64 add(F64 a, F64 b) { return _mm512_add_pd(a, b); }
  QV_AVX512_OP Fire fire_f64(F64 v, double t) {
    return _mm512_cmp_pd_mask(v, _mm512_set1_pd(t), _CMP_NLT_UQ);
  }
  QV_AVX512_OP Fire fire_i32(U32 v, std::int32_t above) {
    return _mm256_cmpgt_epi32_mask(v, _mm256_set1_epi32(above));
  }
  QV_AVX512_OP F64 select(Fire f, double if_fired, double if_not) {
    return _mm512_mask_blend_pd(f, _mm512_set1_pd(if_not), _mm512_set1_pd(if_fired));
  }
  QV_AVX512_OP unsigned below(F64 s, double t) {
    return _mm512_cmp_pd_mask(s, _mm512_set1_pd(t), _CMP_LT_OQ);
  }
  QV_AVX512_OP Live live(unsigned bits) { return static_cast<__mmask8>(bits); }
  // The cells to paint stay a mask register (see Avx512x16Ops).
  QV_AVX512_OP __mmask8 paint_mask(Fire f, Live live) { return f & live; }
  QV_AVX512_OP U32 masked(__mmask8 m, std::int32_t w) { return _mm256_maskz_set1_epi32(m, w); }
  QV_AVX512_OP void add_to(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_add_epi32(_mm256_load_si256(p), v));
  }
  QV_AVX512_OP void sub_from(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_sub_epi32(_mm256_load_si256(p), v));
  }
};

struct Avx512x16Ops {
  static constexpr std::uint32_t kLaneCount = kWideLanes;
  using U32 = __m512i;
  using Paint = __m256i;
  struct F64 {
    __m512d lo, hi;  // lanes 0 … 7 and 8 … 15
  };
  using Fire = __mmask16;
  using Live = __mmask16;

  QV_AVX512_OP U32 zero_u32() { return _mm512_setzero_si512(); }
  QV_AVX512_OP F64 zero_f64() { return {_mm512_setzero_pd(), _mm512_setzero_pd()}; }
  QV_AVX512_OP U32 load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  QV_AVX512_OP U32 add(U32 a, U32 b) { return _mm512_add_epi32(a, b); }
  QV_AVX512_OP Paint paint_add(Paint a, Paint b) { return _mm256_add_epi16(a, b); }
  QV_AVX512_OP U32 sub(U32 a, U32 b) { return _mm512_sub_epi32(a, b); }
  QV_AVX512_OP U32 mul(U32 a, std::int32_t w) {
    return _mm512_mullo_epi32(a, _mm512_set1_epi32(w));
  }
  QV_AVX512_OP F64 add_product(F64 acc, double w, U32 s) {
    const __m512d wv = _mm512_set1_pd(w);
    // (Masked halves: the plain extracts trip the same warning.)
    const __m512d lo = _mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, s, 0));
    const __m512d hi = _mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, s, 1));
    return {_mm512_add_pd(acc.lo, _mm512_mul_pd(wv, lo)),
            _mm512_add_pd(acc.hi, _mm512_mul_pd(wv, hi))};
  }
  QV_AVX512_OP F64 add(F64 a, F64 b) {
    return {_mm512_add_pd(a.lo, b.lo), _mm512_add_pd(a.hi, b.hi)};
  }
  QV_AVX512_OP Fire fire_f64(F64 v, double t) {
    const __m512d tv = _mm512_set1_pd(t);
    return _mm512_kunpackb(_mm512_cmp_pd_mask(v.hi, tv, _CMP_NLT_UQ),
                           _mm512_cmp_pd_mask(v.lo, tv, _CMP_NLT_UQ));
  }
  QV_AVX512_OP Fire fire_i32(U32 v, std::int32_t above) {
    return _mm512_cmpgt_epi32_mask(v, _mm512_set1_epi32(above));
  }
  QV_AVX512_OP F64 select(Fire f, double if_fired, double if_not) {
    const __m512d a = _mm512_set1_pd(if_fired), b = _mm512_set1_pd(if_not);
    return {_mm512_mask_blend_pd(static_cast<__mmask8>(f), b, a),
            _mm512_mask_blend_pd(static_cast<__mmask8>(f >> 8), b, a)};
  }
  QV_AVX512_OP unsigned below(F64 s, double t) {
    const __m512d tv = _mm512_set1_pd(t);
    return _mm512_cmp_pd_mask(s.lo, tv, _CMP_LT_OQ) |
           static_cast<unsigned>(_mm512_cmp_pd_mask(s.hi, tv, _CMP_LT_OQ)) << 8;
  }
  QV_AVX512_OP Live live(unsigned bits) { return static_cast<__mmask16>(bits); }
  // The cells to paint stay a mask register: each weight is broadcast into them zero-masked,
  // one instruction instead of a mask vector and an and per rectangle.
  QV_AVX512_OP __mmask16 paint_mask(Fire f, Live live) { return f & live; }
  QV_AVX512_OP Paint masked(__mmask16 m, std::int32_t w) {
    return _mm256_maskz_set1_epi16(m, static_cast<short>(w));  // wraps to the cell
  }
  QV_AVX512_OP void add_to(std::uint32_t* d, Paint v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_add_epi16(_mm256_load_si256(p), v));
  }
  QV_AVX512_OP void sub_from(std::uint32_t* d, Paint v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_sub_epi16(_mm256_load_si256(p), v));
  }
};

#undef QV_AVX512_OP

}  // namespace quorvane::tindrel::lanes
