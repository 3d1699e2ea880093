// The lane kernels for AVX2: the lane loop over the AVX2 operations of both widths, built for
// AVX2 only in this file's target region; the dispatch list runs them on CPUs that have it.
#include "tindrel/lane_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// clang takes a target region as an attribute applied to every function in it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// clang-format off: the order of these includes matters (see lane_loop.h).
#include "tindrel/lane_ops_avx2.h"
#include "tindrel/lane_loop.h"
// clang-format on

namespace quorvane::tindrel::lanes {

void scan_avx2_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx2Ops, Int32Values>(fc, v, counts);
}
void scan_avx2_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Avx2Ops, DoubleValues>(fc, v, counts);
}
void scan_avx2x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<Avx2Ops, Avx2Cells16>, Int32Values>(fc, v, counts);
}
void scan_avx2x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<Avx2Ops, Avx2Cells16>, DoubleValues>(fc, v, counts);
}

}  // namespace quorvane::tindrel::lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
