// The lane kernels for 64-bit ARM: the lane loop over the NEON operations (NEON is part of the
// base instruction set there, so no target region is needed).
#include "tindrel/lane_kernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>

// clang-format off: the order of these includes matters (see lane_loop.h).
#include "tindrel/lane_ops_neon.h"
#include "tindrel/lane_loop.h"
// clang-format on

namespace quorvane::tindrel::lanes {

void scan_neon_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<NeonOps, Int32Values>(fc, v, counts);
}
void scan_neon_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<NeonOps, DoubleValues>(fc, v, counts);
}
void scan_neonx16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<NeonOps, NeonCells16>, Int32Values>(fc, v, counts);
}
void scan_neonx16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<WideLanes<NeonOps, NeonCells16>, DoubleValues>(fc, v, counts);
}

}  // namespace quorvane::tindrel::lanes
#endif
