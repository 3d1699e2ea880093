// The pieces of the multi-scale window scan: window geometry and growth, the scale text, integral
// images and the window counts.
#pragma once

#include <cstdint>
#include <string>

#include "common/cpu_dispatch.h"
#include "common/image.h"
#include "common/stopwatch.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// v truncated toward zero and held in the unsigned 32-bit range (NaN gives 0).
std::uint32_t saturate_u32(double v) noexcept;

struct KernelCounts;
// Adds a kernel's counts to the scan's 32-bit counters, wrapping.
void add_counts(WindowCounts& counts, const KernelCounts& k) noexcept;

// The scale as the progress lines write it: the shortest decimal that reads back as the same
// double, with at least one digit after the point and never an exponent.
std::string format_scale(double scale);

// Scale, resized size and position ranges of one window size.
struct WindowGeometry {
  double scale = 0.0;
  std::uint32_t new_width = 0;
  std::uint32_t new_height = 0;
  // Window positions per row and per column; 0 when the cascade window does not fit.
  std::uint32_t x_range = 0;
  std::uint32_t y_range = 0;
};
WindowGeometry window_geometry(const HaarClassifier& c, std::uint64_t window_size,
                               std::uint32_t frame_width, std::uint32_t frame_height);

// Builds the integral image of the width × height samples at `src` into rows of `stride`
// elements, the padding after each row set to zero. Sums wrap modulo 2^32, which keeps every
// rectangle sum of the scan exact.
void integral_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t* out, std::size_t stride);
// The same of the part of an image whose rows are `src_stride` samples apart. Chosen from a
// list ending with the portable copy (the sums wrap, so every copy gives the same values).
void integral_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                   std::uint32_t height, std::uint32_t* out, std::size_t stride);
common::KernelChoice& integral_rows_choice() noexcept;

// The window size that follows `window_size`: grown by the 32-bit float factor 1.2.
std::uint64_t next_window_size(std::uint64_t window_size) noexcept;

// The first window size, refused when it is below 5 and the scan would run: sizes 0 to 4
// never grow, so the window loop would not end.
std::uint64_t first_window_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t min_face_factor);

}  // namespace quorvane::tindrel
