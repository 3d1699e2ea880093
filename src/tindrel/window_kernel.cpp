// The window kernels' dispatch list and the one-window-at-a-time portable and checked kernels
// (the lane kernels are in lane_kernels_*.cpp).
#include "tindrel/window_kernel.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/check.h"
#include "tindrel/lane_kernels.h"

#if QV_HAVE_AVX512_COPIES
#include <immintrin.h>
#endif

namespace quorvane::tindrel {
namespace {

std::uint32_t read_checked(const ScaleView& v, std::uint32_t y, std::uint32_t x) {
  QV_CHECK_MSG(y < v.height && x < v.width, "index [" << y << "][" << x
                                                      << "] outside an array of " << v.height
                                                      << " x " << v.width);
  QV_CHECK(v.ii_row0 == 0 && v.col0 == 0);  // checked reads take the whole level's image
  return v.ii[std::size_t{y - v.ii_row0} * v.stride + (x - v.col0)];
}

// The lane of the window at (x, y) in its row's blocks.
inline std::uint32_t* lane_of(const ScaleView& v, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t lane = x % v.lanes;
  return v.diff + (std::size_t{y - v.diff_row0} * v.stride + (x - lane - v.col0)) * v.lanes + lane;
}

// Adds `mask & weight` at the corners of every rectangle: all-ones paints, zero leaves the
// cells as they are, so the caller needs no branch on whether the weak classifier fired.
inline void paint(const FlatCascade& fc, const RectCorners* corners, const FlatWeak& w,
                  std::uint32_t* d, std::uint32_t lanes, std::uint32_t mask) {
  for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
    const auto wi = static_cast<std::uint32_t>(fc.rects[r].weight_i) & mask;
    const RectCorners& c = corners[r];
    d[std::size_t(c.at[0]) * lanes] += wi;
    d[std::size_t(c.at[2]) * lanes] -= wi;
    d[std::size_t(c.at[3]) * lanes] -= wi;
    d[std::size_t(c.at[1]) * lanes] += wi;
  }
}

// A weak classifier with a rectangle past the window or missing leaf values, at (x, y): every
// read is bounds-tested and the leaf its branch takes must exist.
double weak_checked(const FlatCascade& fc, const FlatWeak& w, const ScaleView& v, std::uint32_t x,
                    std::uint32_t y, bool paints) {
  double value = 0.0;
  for (const auto& r : w.source->feature.rects) {
    const std::uint32_t x1 = x + r.tl_x, y1 = y + r.tl_y;
    const std::uint32_t x2 = x1 + r.width, y2 = y1 + r.height;
    const std::uint32_t s =
        read_checked(v, y1, x1) + read_checked(v, y2, x2) - read_checked(v, y1, x2) -
        read_checked(v, y2, x1);
    value += static_cast<double>(r.weight) * static_cast<double>(s);
  }
  const auto& leaves = w.source->leaf_values;
  const std::size_t entry = value < w.threshold ? 0 : 1;
  QV_CHECK_MSG(entry < leaves.size(), "a weak classifier has " << leaves.size()
                                          << " leaf values, the scan needs entry " << entry);
  if (entry == 1 && paints) paint(fc, v.corners, w, lane_of(v, x, y), v.lanes, ~0u);
  return leaves[entry];
}

inline void set_depth(const ScaleView& v, std::uint32_t x, std::uint32_t y, std::size_t stages) {
  if (v.depth) v.depth.set(std::size_t{y} * v.x_range + x, stages);
}

// One window at a time: the portable kernel, for every cascade and lane count.
// (Handing windows that few lanes keep alive over to it from the lane loop measured slower
// than painting them with the lane mask.) `all_checked` evaluates every weak classifier through the checked path.
template <bool all_checked>
void window_scalar(const FlatCascade& fc, const ScaleView& v, std::uint32_t x, std::uint32_t y,
                   KernelCounts& counts) {
  const std::uint32_t* p = v.ii + std::size_t{y - v.ii_row0} * v.stride + (x - v.col0);
  std::uint32_t* d = lane_of(v, x, y);
  for (std::size_t si = 0; si < fc.stages.size(); ++si) {
    const FlatStage& s = fc.stages[si];
    const std::uint32_t paints = s.paints ? ~0u : 0u;
    double sum = 0.0;
    for (std::uint32_t k = s.first_weak; k < s.first_weak + s.weak_count; ++k) {
      const FlatWeak& w = fc.weak[k];
      if (all_checked || w.checked) {
        sum += weak_checked(fc, w, v, x, y, s.paints);
        continue;
      }
      double value = 0.0;
      for (std::uint32_t r = w.first_rect; r < w.first_rect + w.rect_count; ++r) {
        const RectCorners& c = v.corners[r];
        const std::uint32_t sum4 = p[c.at[0]] + p[c.at[1]] - p[c.at[2]] - p[c.at[3]];
        value += fc.rects[r].weight * static_cast<double>(sum4);
      }
      // At least the threshold, or a NaN on either side, fires.
      const bool fire = !(value < w.threshold);
      paint(fc, v.corners, w, d, v.lanes, (0u - static_cast<std::uint32_t>(fire)) & paints);
      sum += fire ? w.leaf1 : w.leaf0;
    }
    if (sum < s.treshold) {
      ++counts.rejected;
      set_depth(v, x, y, si + 1);
      return;
    }
  }
  ++counts.accepted;
  counts.accepted_at.push_back({x, y});
  set_depth(v, x, y, fc.stages.size());
}

template <bool all_checked>
void scan_scalar(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  for (std::uint32_t y = v.y_begin; y < v.y_end; ++y)
    for (std::uint32_t x = v.x_begin; x < std::min(v.x_end, v.x_range); ++x)
      window_scalar<all_checked>(fc, v, x, y, counts);
}

bool lanes_int32_handles(const FlatCascade& fc) noexcept {
  return !fc.any_checked && fc.fits_int32 && PackedCascade::packs(fc);
}
bool lanes_double_handles(const FlatCascade& fc) noexcept {
  return !fc.any_checked && PackedCascade::packs(fc);
}

// The wide kernels' blocks hold 16-bit cells.
bool wide_int32_handles(const FlatCascade& fc) noexcept {
  return lanes_int32_handles(fc) && fc.cells_fit_int16;
}
bool wide_double_handles(const FlatCascade& fc) noexcept {
  return lanes_double_handles(fc) && fc.cells_fit_int16;
}

bool handles_all(const FlatCascade&) noexcept { return true; }

struct WindowKernel {
  const char* name;
  bool (*usable)() noexcept;
  bool (*handles)(const FlatCascade&) noexcept;
  void (*fn)(const FlatCascade&, const ScaleView&, KernelCounts&);
  std::uint32_t lanes = 0;  // of the lane blocks it paints; 0: any (the one-window kernels)
  bool packed = false;      // reads ScaleView::packed (the lane kernels), not the corners
};

// Fastest first; the portable kernel is the fallback for every cascade, and the checked one
// runs only when forced. The sixteen-lane kernels come first where they were measured faster
// (AVX-512 and AVX2); under WebAssembly they were slower (the eight lanes' two halves each
// cost what eight lanes do), and on NEON, unmeasured on hardware, they follow the same way.
constexpr std::array kWindowKernels{
#if defined(__x86_64__)
    WindowKernel{"avx512x16 int32", common::cpu_has_avx512, wide_int32_handles,
                 lanes::scan_avx512x16_int32, kWideLanes, true},
    WindowKernel{"avx512x16 double", common::cpu_has_avx512, wide_double_handles,
                 lanes::scan_avx512x16_double, kWideLanes, true},
    WindowKernel{"avx512 int32", common::cpu_has_avx512, lanes_int32_handles,
                 lanes::scan_avx512_int32, kLanes, true},
    WindowKernel{"avx512 double", common::cpu_has_avx512, lanes_double_handles,
                 lanes::scan_avx512_double, kLanes, true},
    WindowKernel{"avx2x16 int32", common::cpu_has_avx2, wide_int32_handles,
                 lanes::scan_avx2x16_int32, kWideLanes, true},
    WindowKernel{"avx2x16 double", common::cpu_has_avx2, wide_double_handles,
                 lanes::scan_avx2x16_double, kWideLanes, true},
    WindowKernel{"avx2 int32", common::cpu_has_avx2, lanes_int32_handles, lanes::scan_avx2_int32,
                 kLanes, true},
    WindowKernel{"avx2 double", common::cpu_has_avx2, lanes_double_handles,
                 lanes::scan_avx2_double, kLanes, true},
#elif defined(__aarch64__)
    WindowKernel{"neon int32", common::cpu_any, lanes_int32_handles, lanes::scan_neon_int32,
                 kLanes, true},
    WindowKernel{"neon double", common::cpu_any, lanes_double_handles, lanes::scan_neon_double,
                 kLanes, true},
    WindowKernel{"neonx16 int32", common::cpu_any, wide_int32_handles, lanes::scan_neonx16_int32,
                 kWideLanes, true},
    WindowKernel{"neonx16 double", common::cpu_any, wide_double_handles,
                 lanes::scan_neonx16_double, kWideLanes, true},
#elif defined(__wasm_simd128__)
    WindowKernel{"simd128 int32", common::cpu_any, lanes_int32_handles,
                 lanes::scan_simd128_int32, kLanes, true},
    WindowKernel{"simd128 double", common::cpu_any, lanes_double_handles,
                 lanes::scan_simd128_double, kLanes, true},
    WindowKernel{"simd128x16 int32", common::cpu_any, wide_int32_handles,
                 lanes::scan_simd128x16_int32, kWideLanes, true},
    WindowKernel{"simd128x16 double", common::cpu_any, wide_double_handles,
                 lanes::scan_simd128x16_double, kWideLanes, true},
#endif
    WindowKernel{"portable lanes int32", common::cpu_any, lanes_int32_handles,
                 lanes::scan_portable_int32, kLanes, true},
    WindowKernel{"portable lanes double", common::cpu_any, lanes_double_handles,
                 lanes::scan_portable_double, kLanes, true},
    // Only when forced: the wide blocks' layout checked where no wide kernel runs.
    WindowKernel{"portable lanes16 int32", common::cpu_any, wide_int32_handles,
                 lanes::scan_portable16_int32, kWideLanes, true},
    WindowKernel{"portable lanes16 double", common::cpu_any, wide_double_handles,
                 lanes::scan_portable16_double, kWideLanes, true},
    WindowKernel{"portable", common::cpu_any, handles_all, scan_scalar<false>},
    WindowKernel{"checked", common::cpu_any, handles_all, scan_scalar<true>},
};
constexpr std::size_t kPortable = kWindowKernels.size() - 2;
static_assert(std::string_view(kWindowKernels[kPortable].name) == "portable");

common::DispatchList<WindowKernel, kWindowKernels.size()> g_window_kernels("window kernel",
                                                                          kWindowKernels);

// The kernel for this cascade and blocks of `lanes` lanes (kAnyLanes: either width): the forced
// one if it can run it, else the fastest that can.
const WindowKernel& pick(const FlatCascade& fc, std::uint32_t lanes) noexcept {
  return g_window_kernels.pick([&](const WindowKernel& k) {
    const bool fits = k.lanes == 0 || k.lanes == lanes ||
                      (lanes == kAnyLanes && (k.lanes == kLanes || k.lanes == kWideLanes));
    return fits && k.handles(fc);
  });
}

using LaneValuesFn = void (*)(const std::uint32_t*, std::size_t, std::size_t, std::uint32_t*);

void lane_values_portable(const std::uint32_t* row, std::size_t c0, std::size_t n,
                          std::uint32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* b = row + (c0 + i - (kLanes - 1)) * kLanes;
    out[i] = b[7] + b[14] + b[21] + b[28] + b[35] + b[42] + b[49] + b[56];
  }
}

#if QV_HAVE_AVX512_COPIES
// Each block's eight lanes are the values of its column and the seven after it: a block put
// at its place in a sixteen-column window is one shift, so eight blocks add up eight finished
// columns, and the window's upper half carries into the next eight. (Masked forms
// throughout: GCC 12 warns about the plain ones' undefined sources.)
QV_TARGET_AVX512 inline __m512i lane_block(const std::uint32_t* row, std::size_t b) {
  return _mm512_maskz_loadu_epi32(0x00FF, row + b * kLanes);  // the upper half zero
}

QV_TARGET_AVX512 void lane_values_avx512(const std::uint32_t* row, std::size_t c0,
                                         std::size_t n, std::uint32_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  const std::size_t full = n / kLanes * kLanes;
  if (full == 0) return lane_values_portable(row, c0, n, out);
  // Blocks c0 − 7 … c0 − 1 into the window of columns c0 − 8 …: its upper half is their part
  // of columns c0 … c0 + 7.
  __m512i acc = zero;
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 7), zero, 15));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 6), zero, 14));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 5), zero, 13));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 4), zero, 12));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 3), zero, 11));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 2), zero, 10));
  acc = _mm512_add_epi32(acc, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, c0 - 1), zero, 9));
  // The upper half moved down, zeros above it.
  __m512i carry = _mm512_maskz_alignr_epi32(0xFFFF, zero, acc, 8);
  for (std::size_t i = 0; i < full; i += kLanes) {
    const std::size_t b = c0 + i;
    __m512i w = _mm512_add_epi32(carry, lane_block(row, b));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 1), zero, 15));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 2), zero, 14));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 3), zero, 13));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 4), zero, 12));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 5), zero, 11));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 6), zero, 10));
    w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, lane_block(row, b + 7), zero, 9));
    _mm512_mask_storeu_epi32(out + i, 0x00FF, w);
    carry = _mm512_maskz_alignr_epi32(0xFFFF, zero, w, 8);
  }
  lane_values_portable(row, c0 + full, n - full, out + full);
}
#endif

void wide_lane_values_portable(const std::uint32_t* row, std::size_t c0, std::size_t n,
                               std::uint32_t* out) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = lane_sum(row, kWideLanes, static_cast<std::uint32_t>(c0 + i));
}

#if QV_HAVE_AVX512_COPIES
// Wide blocks: each block's sixteen lanes are its column and the fifteen after it, so columns
// c … c + 15 take block c whole and, from each block c + k (k = 1 … 15), its lanes below 16 − k,
// moved up by k, with the lanes of block c + k − 16 from 16 − k on in the places below: one
// shift of the two blocks together. Each block is widened once, its 16-bit cells with their
// signs, and kept for the next sixteen columns.
QV_TARGET_AVX512 inline __m512i wide_block(const std::uint32_t* row, std::size_t b) {
  return _mm512_maskz_cvtepi16_epi32(0xFFFF, _mm256_maskz_loadu_epi16(0xFFFF, row + b * kLanes));
}

template <int k>
QV_TARGET_AVX512 inline void wide_place(const std::uint32_t* row, std::size_t c, __m512i& w,
                                        __m512i (&before)[kWideLanes]) {
  const __m512i b = wide_block(row, c + k);
  w = _mm512_add_epi32(w, _mm512_maskz_alignr_epi32(0xFFFF, b, before[k], kWideLanes - k));
  before[k] = b;
}

template <int... k>
QV_TARGET_AVX512 inline __m512i wide_columns(const std::uint32_t* row, std::size_t c,
                                             std::integer_sequence<int, k...>,
                                             __m512i (&before)[kWideLanes]) {
  __m512i w = before[0] = wide_block(row, c);
  (wide_place<k + 1>(row, c, w, before), ...);
  return w;
}

QV_TARGET_AVX512 void wide_lane_values_avx512(const std::uint32_t* row, std::size_t c0,
                                              std::size_t n, std::uint32_t* out) {
  const std::size_t full = n / kWideLanes * kWideLanes;
  if (full == 0) return wide_lane_values_portable(row, c0, n, out);
  const auto places = std::make_integer_sequence<int, kWideLanes - 1>();  // 1 … 15
  // Blocks c0 − 16 … c0 − 1 (the first unused: it has no lanes in c0 … c0 + 15).
  __m512i before[kWideLanes];
  before[0] = _mm512_setzero_si512();
  for (std::size_t k = 1; k < kWideLanes; ++k) before[k] = wide_block(row, c0 - kWideLanes + k);
  for (std::size_t i = 0; i < full; i += kWideLanes)
    _mm512_mask_storeu_epi32(out + i, 0xFFFF, wide_columns(row, c0 + i, places, before));
  wide_lane_values_portable(row, c0 + full, n - full, out + full);
}
#endif

common::KernelFamily<LaneValuesFn, 1 + QV_HAVE_AVX512_COPIES> g_lane_values(
    "lane values", {{
#if QV_HAVE_AVX512_COPIES
                       {"avx512", common::cpu_has_avx512, lane_values_avx512},
#endif
                       {"portable", common::cpu_any, lane_values_portable},
                   }});

common::KernelFamily<LaneValuesFn, 1 + QV_HAVE_AVX512_COPIES> g_wide_lane_values(
    "wide lane values", {{
#if QV_HAVE_AVX512_COPIES
                            {"avx512", common::cpu_has_avx512, wide_lane_values_avx512},
#endif
                            {"portable", common::cpu_any, wide_lane_values_portable},
                        }});

}  // namespace

common::KernelChoice& lane_values_choice() noexcept { return g_lane_values; }

void lane_values(const std::uint32_t* row, std::size_t c0, std::size_t n, std::uint32_t* out) {
  g_lane_values.get()(row, c0, n, out);
}

common::KernelChoice& wide_lane_values_choice() noexcept { return g_wide_lane_values; }

void wide_lane_values(const std::uint32_t* row, std::size_t c0, std::size_t n,
                      std::uint32_t* out) {
  g_wide_lane_values.get()(row, c0, n, out);
}

std::uint32_t window_kernel_lanes(const FlatCascade& fc) noexcept {
  const std::uint32_t lanes = pick(fc, kAnyLanes).lanes;
  return lanes == 0 ? kLanes : lanes;
}

common::KernelChoice& window_kernel_choice() noexcept { return g_window_kernels; }

const char* window_kernel_name(const FlatCascade& fc, std::uint32_t lanes) noexcept {
  return pick(fc, lanes).name;
}

bool window_kernel_packs(const FlatCascade& fc, std::uint32_t lanes) noexcept {
  return pick(fc, lanes).packed;
}

void scan_positions(const FlatCascade& fc, const ScaleView& view, KernelCounts& counts) {
  const std::uint32_t align = std::max(view.lanes, kLanes);
  QV_CHECK(view.stride >= std::size_t{view.width} + align);
  QV_CHECK(view.lanes == 1 || view.lanes == kLanes || view.lanes == kWideLanes);
  QV_CHECK(view.x_begin % align == 0 && view.col0 % align == 0 && view.x_begin >= view.col0 &&
           view.y_begin >= view.ii_row0 && view.y_begin >= view.diff_row0);
  ScaleView v = view;
  const WindowKernel& k = pick(fc, v.lanes);
  // Views made without the level's tables (tests) get the cascade's own, or corners made here.
  std::vector<RectCorners> corners;
  if (!k.packed && v.corners == nullptr) {
    if (fc.stride == v.stride && fc.corners.size() == fc.rects.size()) {
      v.corners = fc.corners.data();
    } else {
      fc.corners_for(v.stride, corners);
      v.corners = corners.data();
    }
  }
  k.fn(fc, v, counts);
}

}  // namespace quorvane::tindrel
