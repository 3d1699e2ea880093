// Running sums of sixteen 32-bit lanes on AVX-512, for the integral images and the drawing's
// 2-D sums. Include only where AVX-512 copies are built (QV_HAVE_AVX512_COPIES).
#pragma once

#include <immintrin.h>

#include "common/cpu_dispatch.h"

namespace quorvane::tindrel {

// Lane i becomes the sum of lanes 0 … i plus `run`, which then holds the last lane's sum in
// every lane (wrapping): shifts by 1, 2, 4 and 8 lanes. The zero-masked forms with every lane
// set: the plain ones trip g++ 12's uninitialised-value warning inside its own header.
QV_TARGET_AVX512 inline __m512i running_sum16(__m512i v, __m512i& run) {
  const __m512i zero = _mm512_setzero_si512();
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 15));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 14));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 12));
  v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(0xFFFF, v, zero, 8));
  v = _mm512_add_epi32(v, run);
  run = _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_set1_epi32(15), v);
  return v;
}

}  // namespace quorvane::tindrel
