// The lane kernels for WebAssembly SIMD128: the lane loop over the SIMD128 operations. A module
// built with SIMD128 runs only where the engine has it, so no run-time check is needed; the
// page picks the SIMD128 or the portable module when it loads.
#include "tindrel/lane_kernels.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>

// clang-format off: the order of these includes matters (see lane_loop.h).
#include "tindrel/lane_ops_simd128.h"
#include "tindrel/lane_loop.h"
// clang-format on

namespace quorvane::tindrel::lanes {

void scan_simd128_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Simd128Ops, Int32Values>(fc, v, counts);
}
void scan_simd128_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Simd128Ops, DoubleValues>(fc, v, counts);
}
void scan_simd128x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<Simd128Ops, Simd128Cells16>, Int32Values>(fc, v, counts);
}
void scan_simd128x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<Simd128Ops, Simd128Cells16>, DoubleValues>(fc, v, counts);
}

}  // namespace quorvane::tindrel::lanes
#endif
