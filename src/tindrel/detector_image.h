// The image side of the detector scan: OpenCV's grey conversion, the bilinear resize its
// detector builds the pyramid with (INTER_LINEAR_EXACT, not INTER_LINEAR) and the sum,
// squared-sum and rotated integral images, each reproduced bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/cpu_dispatch.h"
#include "common/frame_view.h"
#include "common/image.h"

namespace quorvane::tindrel::detector {

// Grey = (R·9798 + G·19235 + B·3735 + 16384) >> 15; grey frames are taken as they are and
// alpha is ignored.
common::GreyImage grey_from_frame(const common::FrameView& frame);
// Rows [y0, y1) of that grey image into `out`, which holds frame.width samples a row.
void grey_rows(const common::FrameView& frame, std::uint32_t y0, std::uint32_t y1,
               std::uint8_t* out);
// The implementations of the conversion of one row, fastest first.
common::KernelChoice& grey_choice() noexcept;

// Bilinear resize with 8-bit fixed-point weights: a horizontal pass into integer rows, then a
// vertical pass rounded once at the end, as OpenCV's INTER_LINEAR_EXACT does for 8-bit images.
common::GreyImage resize_linear(const common::GreyImage& src, std::uint32_t width,
                                std::uint32_t height);

// Working rows of resize_linear_into, kept by its caller so that repeated resizes allocate
// nothing once they have grown.
struct ResizeScratch {
  std::vector<std::uint32_t> index_x, w0_x, w1_x, index_y, w0_y, w1_y;
  std::vector<std::uint32_t> r0, r1;
  // Room for the working rows of resizes up to `width` wide, for a part of a resize whose
  // taps are kept elsewhere (resize_linear_rows_tapped), so that none of them allocates.
  void reserve_rows(std::uint32_t width) {
    r0.reserve(width);
    r1.reserve(width);
  }
};

// resize_linear from `sw` × `sh` samples at `src` into `width` × `height` samples at `out`.
void resize_linear_into(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                        std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                        ResizeScratch& scratch);

// Rows [y0, y1) of that resize alone, into `out`'s rows y0 to y1 − 1; the rows come out as the
// whole resize gives them, so that parts of one image can be made on different threads.
void resize_linear_rows(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                        std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                        std::uint32_t y0, std::uint32_t y1, ResizeScratch& scratch);

// The same in two steps, for parts of one image on many threads: the taps (source indices and
// weights) made once into `taps`, then each part's rows from them with working rows of its own.
void resize_linear_taps(std::uint32_t sw, std::uint32_t sh, std::uint32_t width,
                        std::uint32_t height, ResizeScratch& taps);
void resize_linear_rows_tapped(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                               std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                               std::uint32_t y0, std::uint32_t y1, const ResizeScratch& taps,
                               ResizeScratch& rows);

// Integral images with a zero first row and column: (height + 1) × (width + 1) elements, the
// rectangle (x, y, w, h) summing to I[y][x] − I[y][x + w] − I[y + h][x] + I[y + h][x + w].
// Sums wrap mod 2^32, which keeps every rectangle sum below 2^32 exact.
struct Integrals {
  common::Array2D<std::uint32_t> sum;
  common::Array2D<std::uint32_t> squares;
  // T[Y][X]: the pixels (x, y) with y < Y and |x − X + 1| ≤ Y − 1 − y (an upward triangle whose
  // apex is pixel (X − 1, Y − 1)); empty unless asked for.
  common::Array2D<std::uint32_t> tilted;
};
Integrals integrals(const common::GreyImage& image, bool want_tilted);

// The same images into h + 1 rows of w + 1 elements, `stride` (at least w + 1) apart, at `sum`,
// `squares` and, when not null, `tilted`; `wide` is the rotated image's working buffer, kept
// by the caller.
void integrals_into(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                    std::uint32_t stride, std::uint32_t* sum, std::uint32_t* squares,
                    std::uint32_t* tilted, std::vector<std::uint32_t>& wide);

// integrals_into's sum and squared-sum images in two passes that split across threads (the
// sums wrap, so the order of additions does not change them): for image rows [y0, y1), the
// running sums along each row into integral rows y0 + 1 to y1 (row 0 zeroed with y0 = 0);
// then the running sums down the columns: integral rows [r0, r1) (r0 at least 1) each take
// the finished row above added, over columns [x0, x1), so pieces of rows go top to bottom.
void integral_rows(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t y0, std::uint32_t y1,
                   std::uint32_t stride, std::uint32_t* sum, std::uint32_t* squares);
void integral_columns(std::uint32_t r0, std::uint32_t r1, std::uint32_t x0, std::uint32_t x1,
                      std::uint32_t stride, std::uint32_t* sum, std::uint32_t* squares);

// The sum of the rotated rectangle whose top corner is the point (x, y), with sides of w and h
// pixels running down-right and down-left: the pixels (px, py) with 0 ≤ px − x + py − y + 1 <
// 2w and 0 < py − y − (px − x) ≤ 2h.
inline std::uint32_t tilted_sum(const common::Array2D<std::uint32_t>& t, std::uint32_t x,
                                std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return t.at(y, x) - t.at(y + h, x - h) - t.at(y + w, x + w) + t.at(y + w + h, x + w - h);
}

// The variance normalisation of one window from its inner rectangle's area, pixel sum and sum
// of squares: n = A·Q − S², factor 1 / sqrt(n) when n > 0, else 1. A window is too flat to
// evaluate when n ≤ 0 or A · factor ≥ 0.1.
struct WindowNorm {
  float factor = 1.0f;
  bool low_contrast = true;
};
inline WindowNorm window_norm(std::uint32_t area, std::uint32_t sum, std::uint32_t squares) {
  const double n = static_cast<double>(area) * squares - static_cast<double>(sum) * sum;
  if (!(n > 0.0)) return {};
  const float factor = static_cast<float>(1.0 / std::sqrt(n));
  return {factor, static_cast<double>(area) * factor >= 0.1};
}

}  // namespace quorvane::tindrel::detector
