// The lane kernels in plain C++: the lane loop over the portable operations, in eight lanes
// and in sixteen.
#include "tindrel/lane_kernels.h"

// clang-format off: the order of these includes matters (see lane_loop.h).
#include "tindrel/lane_ops_portable.h"
#include "tindrel/lane_loop.h"
// clang-format on

namespace quorvane::tindrel::lanes {

void scan_portable_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<PortableOps, Int32Values>(fc, v, counts);
}
void scan_portable_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<PortableOps, DoubleValues>(fc, v, counts);
}
void scan_portable16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Portable16Ops, Int32Values>(fc, v, counts);
}
void scan_portable16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  scan<Portable16Ops, DoubleValues>(fc, v, counts);
}

}  // namespace quorvane::tindrel::lanes
