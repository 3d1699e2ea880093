// The lane loop's operations for AVX2: eight 32-bit lanes in one register, eight doubles in
// two (Avx2Ops); and the 16-bit cells of the sixteen-lane kernels, whose lanes are two such
// halves (WideLanes in lane_loop.h), one 256-bit update of a block serving sixteen windows.
// The contract is at the top of lane_loop.h. Included inside lane_kernels_avx2.cpp's target
// region only.

namespace quorvane::tindrel::lanes {

// All-ones in the lanes whose bit is set, for each of the 256 patterns of eight lanes.
struct LaneMasks {
  alignas(32) std::uint32_t m[256][kLanes];
  constexpr LaneMasks() : m{} {
    for (unsigned f = 0; f < 256; ++f)
      for (unsigned l = 0; l < kLanes; ++l) m[f][l] = (f >> l) & 1u ? 0xFFFFFFFFu : 0u;
  }
};
inline constexpr LaneMasks kLaneMasks{};

#define QV_AVX2_OP __attribute__((always_inline)) static inline

struct Avx2Ops {
  static constexpr std::uint32_t kLaneCount = kLanes;
  using U32 = __m256i;
  struct F64 {
    __m256d lo, hi;  // lanes 0 … 3 and 4 … 7
  };
  struct Fire {
    __m256d lo, hi;  // all-ones in the lanes that fire, as doubles for the blend
    unsigned bits;   // the same lanes as bits, for the paint mask
  };
  using Live = unsigned;

  QV_AVX2_OP U32 zero_u32() { return _mm256_setzero_si256(); }
  QV_AVX2_OP F64 zero_f64() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  QV_AVX2_OP U32 load(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  QV_AVX2_OP U32 add(U32 a, U32 b) { return _mm256_add_epi32(a, b); }
  using Paint = U32;
  QV_AVX2_OP Paint paint_add(Paint a, Paint b) { return add(a, b); }
  QV_AVX2_OP U32 sub(U32 a, U32 b) { return _mm256_sub_epi32(a, b); }
  QV_AVX2_OP U32 mul(U32 a, std::int32_t w) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(w)); }
  QV_AVX2_OP F64 add_product(F64 acc, double w, U32 s) {
    // Unsigned to double exactly: bias into the signed range and back.
    const __m256i biased = _mm256_xor_si256(s, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256d two31 = _mm256_set1_pd(2147483648.0);
    const __m256d lo = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(biased)), two31);
    const __m256d hi =
        _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(biased, 1)), two31);
    const __m256d wt = _mm256_set1_pd(w);
    return {_mm256_add_pd(acc.lo, _mm256_mul_pd(wt, lo)), _mm256_add_pd(acc.hi, _mm256_mul_pd(wt, hi))};
  }
  QV_AVX2_OP F64 add(F64 a, F64 b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  QV_AVX2_OP Fire fire_f64(F64 v, double t) {
    const __m256d thr = _mm256_set1_pd(t);
    const __m256d lo = _mm256_cmp_pd(v.lo, thr, _CMP_NLT_UQ), hi = _mm256_cmp_pd(v.hi, thr, _CMP_NLT_UQ);
    return {lo, hi,
            static_cast<unsigned>(_mm256_movemask_pd(lo)) |
                static_cast<unsigned>(_mm256_movemask_pd(hi)) << 4};
  }
  QV_AVX2_OP Fire fire_i32(U32 v, std::int32_t above) {
    const __m256i f = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(above));
    return {_mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(f))),
            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(f, 1))),
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(f)))};
  }
  QV_AVX2_OP F64 select(const Fire& f, double if_fired, double if_not) {
    const __m256d a = _mm256_set1_pd(if_not), b = _mm256_set1_pd(if_fired);
    return {_mm256_blendv_pd(a, b, f.lo), _mm256_blendv_pd(a, b, f.hi)};
  }
  QV_AVX2_OP unsigned below(F64 s, double t) {
    const __m256d tr = _mm256_set1_pd(t);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s.lo, tr, _CMP_LT_OQ))) |
           static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s.hi, tr, _CMP_LT_OQ))) << 4;
  }
  QV_AVX2_OP Live live(unsigned bits) { return bits; }
  QV_AVX2_OP U32 paint_mask(const Fire& f, Live live) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks.m[f.bits & live]));
  }
  QV_AVX2_OP U32 masked(U32 m, std::int32_t w) { return _mm256_and_si256(m, _mm256_set1_epi32(w)); }
  QV_AVX2_OP void add_to(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_add_epi32(_mm256_load_si256(p), v));
  }
  QV_AVX2_OP void sub_from(std::uint32_t* d, U32 v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_sub_epi32(_mm256_load_si256(p), v));
  }
};

// Sixteen 16-bit cells for the sixteen-lane kernels (WideLanes<Avx2Ops, Avx2Cells16>).
struct Avx2Cells16 {
  using Paint = __m256i;
  QV_AVX2_OP Paint paint_add(Paint a, Paint b) { return _mm256_add_epi16(a, b); }
  // The halves' 32-bit masks narrowed to 16 bits (all-ones stay all-ones); the pack works
  // within 128-bit halves, so the middle quarters change places after it.
  QV_AVX2_OP Paint narrow(__m256i lo, __m256i hi) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
  }
  QV_AVX2_OP Paint masked(Paint m, std::int32_t w) {
    return _mm256_and_si256(m, _mm256_set1_epi16(static_cast<short>(w)));  // wraps to the cell
  }
  QV_AVX2_OP void add_to(std::uint32_t* d, Paint v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_add_epi16(_mm256_load_si256(p), v));
  }
  QV_AVX2_OP void sub_from(std::uint32_t* d, Paint v) {
    __m256i* p = reinterpret_cast<__m256i*>(d);
    _mm256_store_si256(p, _mm256_sub_epi16(_mm256_load_si256(p), v));
  }
};

#undef QV_AVX2_OP

}  // namespace quorvane::tindrel::lanes
