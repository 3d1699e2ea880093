// The lane loop's operations for AVX-512 (F, BW, DQ, VL): the eight 32-bit lanes in a 256-bit
// register, the eight doubles in one 512-bit register, and the lanes that fire or fall below
// a threshold as a mask register instead of a vector, so no blend or mask table is needed. The
// contract is at the top of lane_loop.h. Included inside lane_kernels_avx512.cpp's target
// region only.

namespace quorvane::tindrel::lanes {

#define QV_AVX512_OP __attribute__((always_inline)) static inline

struct Avx512Ops {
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
  QV_AVX512_OP U32 paint_mask(Fire f, Live live) { return _mm256_movm_epi32(f & live); }
  QV_AVX512_OP U32 masked(U32 m, std::int32_t w) { return _mm256_and_si256(m, _mm256_set1_epi32(w)); }
  QV_AVX512_OP void add_to(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_add_epi32(_mm256_load_si256(p), v));
  }
  QV_AVX512_OP void sub_from(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_sub_epi32(_mm256_load_si256(p), v));
  }
};

#undef QV_AVX512_OP

}  // namespace quorvane::tindrel::lanes
