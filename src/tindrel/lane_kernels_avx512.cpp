// The lane kernels for AVX-512: the lane loop over the AVX-512 operations of both widths, built
// for AVX-512 only in this file's target region; the dispatch list runs them on CPUs that have
// it.
#include "tindrel/lane_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// clang takes a target region as an attribute applied to every function in it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
#endif
// clang-format off: the order of these includes matters (see lane_loop.h).
#include "tindrel/lane_ops_avx512.h"
#include "tindrel/lane_loop.h"
// clang-format on

namespace quorvane::tindrel::lanes {

void scan_avx512_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx512Ops, Int32Values>(fc, v, counts);
}
void scan_avx512_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx512Ops, DoubleValues>(fc, v, counts);
}
void scan_avx512x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx512x16Ops, Int32Values>(fc, v, counts);
}
void scan_avx512x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx512x16Ops, DoubleValues>(fc, v, counts);
}

}  // namespace quorvane::tindrel::lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
