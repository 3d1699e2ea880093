// The pieces of the multi-scale window scan: window geometry and growth, the window-size loop,
// integral images, normalisation to palette indices and the finishing steps.
#pragma once

#include <cstdint>
#include <string>

#include "common/array2d.h"
#include "common/cpu_dispatch.h"
#include "common/image.h"
#include "common/stopwatch.h"
#include "heatmap/heatmap.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// v truncated toward zero and held in the unsigned 32-bit range (NaN gives 0).
std::uint32_t saturate_u32(double v) noexcept;

// Which evaluation kernel a scan uses: the fastest the CPU has, the portable one, or the
// portable one over a plain difference array (what very large resized frames get). All give the
// same bits.
enum class Kernel { Best, Portable, PortableOneLane };

// The first phase of a scan: the full-resolution drawing and the window counts.
struct ScanDrawing {
  Drawing full;
  WindowCounts counts;
};

// Runs the window-size loop over the grey frame and returns the accumulated drawing, writing
// the progress lines. `preprocessing` was started when the scan began.
ScanDrawing scan_drawing(const HaarClassifier& c, const common::GreyImage& grey,
                         std::uint32_t min_face_factor, const common::Stopwatch& preprocessing,
                         Kernel kernel = Kernel::Best);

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

// Evaluates the cascade at every window position of one window size against the integral
// image `ii` of the resized frame, painting firing weak classifiers into `drawing`.
void scan_window(const HaarClassifier& c, const common::Array2D<std::uint32_t>& ii,
                 Drawing& drawing, const WindowGeometry& g, WindowCounts& counts,
                 Kernel kernel = Kernel::Best);

// Builds the integral image of the width × height samples at `src` into rows of `stride`
// elements, the padding after each row set to zero.
void integral_rows(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t* out, std::size_t stride);

// Builds the integral image of `img` into rows of `stride` elements (at least its width), the
// padding after each row set to zero. Sums wrap modulo 2^32, which keeps every rectangle sum of
// the scan exact.
void integral_into(const common::GreyImage& img, std::uint32_t* out, std::size_t stride);

// The window size that follows `window_size`: grown by the 32-bit float factor 1.2.
std::uint64_t next_window_size(std::uint64_t window_size) noexcept;

// The first window size, refused when it is below 5 and the scan would run: sizes 0 to 4
// never grow, so the window loop would not end.
std::uint64_t first_window_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t min_face_factor);

// Turns the full drawing into the grey result: shifted by its minimum, divided by the range
// step rounded up when the range is wider than 256, held at 255.
common::GreyImage normalise_drawing(const Drawing& drawing);

// Palette indices of n drawing values (or depths), each scale as the scan options name it:
// the frame's own min … max (the plain scan's normalisation); a fixed range LO … HI, values
// outside it held at its ends; zero at 128 and the largest magnitude at the ends; the depth
// as a share of the stage count.
void frame_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int32_t max,
                   std::int32_t min);
void fixed_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n, std::int64_t lo,
                   std::int64_t hi);
void zero_centre_indices(const std::int32_t* in, std::uint8_t* out, std::size_t n,
                         std::int32_t max, std::int32_t min);
void depth_indices(const std::int32_t* depth, std::uint8_t* out, std::size_t n,
                   std::size_t stage_count);
// The implementations of frame_indices, for the tests.
common::KernelChoice& normalisation_choice() noexcept;

// Second phase of a scan: normalisation and colouring, with their progress lines.
Outcome finish_scan(const Drawing& drawing, const WindowCounts& counts,
                    const heatmap::Heatmap* heatmap);

}  // namespace quorvane::tindrel
