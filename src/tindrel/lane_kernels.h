// The window kernels built from the lane loop, one pair per instruction set: 32-bit integer
// feature values for cascades that fit them, doubles for the rest.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/check.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/packed_cascade.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel::lanes {

// The int32 forms need a cascade with fits_int32 set. A 20 × 20 rectangle of weight −1 adds 255 ·
// 400 = 102000 to a feature's bound, which must stay below 2^31 − 1.
void scan_portable_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
// Takes the cascades whose bound is too large for int32; the integer feature values are still
// exact in double.
void scan_portable_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_portable16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_portable16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
#if defined(__x86_64__)
// Declared for every x86-64 build, whatever its target flags, because the definitions set their
// own target region. Calling one on a CPU without AVX2 would fault, so the choice has to be made
// at run time.
void scan_avx2_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx2_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx2x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx2x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
// Built with the F, BW, DQ and VL subsets enabled together, so a CPU with AVX-512F alone is not
// enough.
void scan_avx512_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx512_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx512x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_avx512x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
#endif
#if defined(__wasm_simd128__)
// WebAssembly settles SIMD support when the module is compiled and validated, hence a build-time
// guard here.
void scan_simd128_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_simd128_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_simd128x16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_simd128x16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
#endif
#if defined(__aarch64__)
// Advanced SIMD is part of the AArch64 baseline, so the architecture test suffices.
void scan_neon_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_neon_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_neonx16_int32(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
void scan_neonx16_double(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts);
#endif

}  // namespace quorvane::tindrel::lanes
