// The detector scan's image side, each step reproduced bit for bit: OpenCV's grey
// conversion, its exact bilinear resize, and the sum, squared-sum and rotated integral images.
#include "tindrel/detector_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/check.h"
#include "common/cpu_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::tindrel::detector {

namespace {

// The three weights add up to 32768 = 2^15 and 16384 is half of that, so the shift by 15 rounds to
// nearest and white stays 255. Pure red gives (255 · 9798 + 16384) >> 15 = 76. Green sits at
// offset 1 in each colour layout, so just the red and blue offsets are parameters.
template <unsigned Bpp, unsigned R, unsigned B>
[[gnu::always_inline]] inline void grey_row(const std::uint8_t* p, std::uint8_t* o,
                                            std::uint32_t w) {
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint32_t v = p[Bpp * x + R] * 9798u + p[Bpp * x + 1] * 19235u +
                            p[Bpp * x + B] * 3735u + 16384u;
    o[x] = static_cast<std::uint8_t>(v >> 15);
  }
}

// One row of `w` pixels, the layout known at compile time so that the loop vectorises.
[[gnu::always_inline]] inline void grey_row_any(common::PixelFormat f, const std::uint8_t* p,
                                                std::uint8_t* o, std::uint32_t w) {
  // There is no default case: a format not listed here would leave `o` unwritten, which is why
  // grey_rows checks the format before its loop.
  switch (f) {
    case common::PixelFormat::Rgb: return grey_row<3, 0, 2>(p, o, w);
    case common::PixelFormat::Bgr: return grey_row<3, 2, 0>(p, o, w);
    case common::PixelFormat::Rgba: return grey_row<4, 0, 2>(p, o, w);
    case common::PixelFormat::Bgra: return grey_row<4, 2, 0>(p, o, w);
    case common::PixelFormat::Grey: std::copy(p, p + w, o); return;
  }
}

using GreyRowFn = void (*)(common::PixelFormat, const std::uint8_t*, std::uint8_t*, std::uint32_t);

void grey_row_portable(common::PixelFormat f, const std::uint8_t* p, std::uint8_t* o,
                       std::uint32_t w) {
  grey_row_any(f, p, o, w);
}
#if QV_HAVE_AVX512_COPIES
// Sixteen pixels at a time: each pixel's bytes moved into one 32-bit lane (for three bytes a
// pixel, a load of the 48 bytes, each 128-bit part given the 12 bytes of its four pixels, then
// a byte shuffle within the parts; a plain load for four), the channels masked out, the same
// integer formula. (Zero-masked forms with every lane set: the plain ones trip g++ 12's
// uninitialised-value warning inside its own header.)
template <unsigned Bpp, unsigned R, unsigned B>
QV_TARGET_AVX512 inline void grey_row_16(const std::uint8_t* p, std::uint8_t* o, std::uint32_t w) {
  std::uint32_t x = 0;
  // Each 128-bit part gets three 32-bit words, the 12 bytes of its four pixels: words 3, 4, 5
  // (bytes 12 to 23) go to the second part. The fourth index is a filler whose bytes the shuffle
  // drops.
  const __m512i parts = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
  // The arguments run from the highest byte down. Each −1 zeroes the top byte of a lane, so a lane
  // holds its pixel's three bytes in memory order, as a four-byte load would.
  const __m512i spread = _mm512_set_epi8(
      -1, 11, 10, 9, -1, 8, 7, 6, -1, 5, 4, 3, -1, 2, 1, 0, -1, 11, 10, 9, -1, 8, 7, 6, -1, 5, 4, 3, -1, 2, 1, 0,
      -1, 11, 10, 9, -1, 8, 7, 6, -1, 5, 4, 3, -1, 2, 1, 0, -1, 11, 10, 9, -1, 8, 7, 6, -1, 5, 4, 3, -1, 2, 1, 0);
  const __m512i byte = _mm512_set1_epi32(0xFF);
  const __m512i kr = _mm512_set1_epi32(9798), kg = _mm512_set1_epi32(19235),
                kb = _mm512_set1_epi32(3735), half = _mm512_set1_epi32(16384);
  // Only full groups of 16 are taken here, so neither the loads nor the 16-byte store pass the end
  // of the row.
  for (; x + 16 <= w; x += 16) {
    const std::uint8_t* q = p + std::size_t{Bpp} * x;
    __m512i v;
    if constexpr (Bpp == 4) {
      v = _mm512_loadu_si512(q);
    } else {
      // The mask keeps the load to the 48 bytes that 16 pixels occupy; a full 64-byte load could
      // run past the end of the frame.
      const __m512i raw = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, q);
      v = _mm512_maskz_shuffle_epi8(~0ull, _mm512_maskz_permutexvar_epi32(0xFFFF, parts, raw), spread);
    }
    // After the shift the neighbouring channels still sit above the low byte, so the mask has to
    // follow it. With four bytes a pixel this also drops the fourth one, which is not used.
    const __m512i r = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8 * R), byte);
    const __m512i g = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8), byte);
    const __m512i b = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8 * B), byte);
    __m512i y = _mm512_add_epi32(_mm512_mullo_epi32(r, kr), _mm512_mullo_epi32(g, kg));
    y = _mm512_add_epi32(_mm512_add_epi32(y, _mm512_mullo_epi32(b, kb)), half);
    // After the shift each lane is at most 255, so narrowing to bytes by truncation loses nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                     _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_srli_epi32(0xFFFF, y, 15)));
  }
  // The remaining 0 to 15 pixels go through the scalar loop, which uses the same integer formula,
  // so results do not depend on where the groups end.
  grey_row<Bpp, R, B>(p + std::size_t{Bpp} * x, o + x, w - x);
}

QV_TARGET_AVX512 void grey_row_avx512(common::PixelFormat f, const std::uint8_t* p,
                                      std::uint8_t* o, std::uint32_t w) {
  switch (f) {
    case common::PixelFormat::Rgb: return grey_row_16<3, 0, 2>(p, o, w);
    case common::PixelFormat::Bgr: return grey_row_16<3, 2, 0>(p, o, w);
    case common::PixelFormat::Rgba: return grey_row_16<4, 0, 2>(p, o, w);
    case common::PixelFormat::Bgra: return grey_row_16<4, 2, 0>(p, o, w);
    case common::PixelFormat::Grey: std::copy(p, p + w, o); return;
  }
}
#endif

// The entry count follows the same macro as the entry list, so the two must change together. Every
// entry has to give identical bytes, since which one runs depends on the CPU.
common::KernelFamily<GreyRowFn, 1 + QV_HAVE_AVX512_COPIES> g_grey(
    "detector grey conversion", {{
#if QV_HAVE_AVX512_COPIES
                                    {"avx512", common::cpu_has_avx512, grey_row_avx512},
#endif
                                    {"portable", common::cpu_any, grey_row_portable},
                                }});

}  // namespace

common::KernelChoice& grey_choice() noexcept { return g_grey; }

// `out` is the start of the whole grey image, not of the band: row y lands at y · width with no
// padding. Calls for disjoint row ranges therefore write disjoint memory.
void grey_rows(const common::FrameView& frame, std::uint32_t y0, std::uint32_t y1,
               std::uint8_t* out) {
  QV_CHECK_MSG(common::bytes_per_pixel(frame.format) != 0,
               "unknown pixel format " << static_cast<int>(frame.format));
  const GreyRowFn row = g_grey.get();
  for (std::uint32_t y = y0; y < y1; ++y)
    row(frame.format, frame.row(y), out + std::size_t{y} * frame.width, frame.width);
}

common::GreyImage grey_from_frame(const common::FrameView& frame) {
  common::GreyImage grey(frame.width, frame.height);
  detector::grey_rows(frame, 0u, frame.height, grey.samples().data());
  return grey;
}

namespace {

// Source index and 8-bit fixed-point weights (summing to 256) of every output index along one
// axis. The position is worked out in doubles and its fraction rounded half to even.
void linear_taps(std::uint32_t src, std::uint32_t dst, std::vector<std::uint32_t>& index,
                 std::vector<std::uint32_t>& w0, std::vector<std::uint32_t>& w1) {
  index.resize(dst);
  w0.resize(dst);
  w1.resize(dst);
  // Pixel centres are aligned, hence the halves below. Going from 2 to 4 samples, scale is 0.5 and
  // the positions are −0.25, 0.25, 0.75 and 1.25; the outer two are clamped to samples 0 and 1,
  // the inner two get w1 = 64 and 192.
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  for (std::uint32_t d = 0; d < dst; ++d) {
    const double fx = (d + 0.5) * scale - 0.5;
    const double fl = std::floor(fx);
    double frac = fx - fl;
    // |fl| ≤ src here, so the conversion is exact.
    std::int64_t s = static_cast<std::int64_t>(fl);
    // Happens when enlarging, where the first outputs lie before the centre of sample 0; they take
    // that sample alone.
    if (s < 0) {
      s = 0;
      frac = 0.0;
    }
    // From the last sample on there is no right neighbour, so its weight becomes 0. Readers still
    // clamp index + 1, but what they read there no longer counts.
    if (s >= static_cast<std::int64_t>(src) - 1) {
      s = static_cast<std::int64_t>(src) - 1;
      frac = 0.0;
    }
    index[d] = static_cast<std::uint32_t>(s);
    // nearbyint follows the current rounding mode, so half to even holds under the default one. A
    // fraction just below 1 can round to 256, a value that would not fit a byte.
    w1[d] = static_cast<std::uint32_t>(std::nearbyint(frac * 256.0));
    // Taken as the remainder, not rounded separately, so the pair sums to exactly 256 and flat
    // areas keep their value.
    w0[d] = 256u - w1[d];
  }
}

}  // namespace

void resize_linear_into(const std::uint8_t* in, std::uint32_t sw, std::uint32_t sh,
                        std::uint8_t* o, std::uint32_t width, std::uint32_t height,
                        ResizeScratch& k) {
  resize_linear_rows(in, sw, sh, o, width, height, 0, height, k);
}

// The taps depend on the sizes alone, so one call can serve several resize_linear_rows_tapped
// calls over different row ranges of the same resize.
void resize_linear_taps(std::uint32_t sw, std::uint32_t sh, std::uint32_t width,
                        std::uint32_t height, ResizeScratch& k) {
  linear_taps(sw, width, k.index_x, k.w0_x, k.w1_x);
  linear_taps(sh, height, k.index_y, k.w0_y, k.w1_y);
}

void resize_linear_rows(const std::uint8_t* in, std::uint32_t sw, std::uint32_t sh,
                        std::uint8_t* o, std::uint32_t width, std::uint32_t height,
                        std::uint32_t y_first, std::uint32_t y_end, ResizeScratch& k) {
  if (width == 0 || height == 0 || y_first >= y_end) return;
  resize_linear_taps(sw, sh, width, height, k);
  // `k` serves as both taps and row scratch: the callee reads only the index and weight vectors
  // and writes only r0 and r1.
  resize_linear_rows_tapped(in, sw, sh, o, width, height, y_first, y_end, k, k);
}

// `in` and `o` are the starts of the whole images, while y_first and y_end select output rows. `k`
// is only read, so bands may share it as long as each has its own `rows`.
void resize_linear_rows_tapped(const std::uint8_t* in, std::uint32_t sw, std::uint32_t sh,
                               std::uint8_t* o, std::uint32_t width, std::uint32_t height,
                               std::uint32_t y_first, std::uint32_t y_end, const ResizeScratch& k,
                               ResizeScratch& rows) {
  if (width == 0 || height == 0 || y_first >= y_end) return;
  QV_CHECK_MSG(y_end <= height, "resize rows up to " << y_end << " of " << height);
  QV_CHECK_MSG(sw > 0 && sh > 0, "resize of an empty image to " << width << " x " << height);
  // Only the output size can be compared here. The taps must also have been made for the same sw
  // and sh, because the indices are used without a further check.
  QV_CHECK_MSG(k.index_x.size() == width && k.index_y.size() == height,
               "resize taps for " << k.index_x.size() << " x " << k.index_y.size() << ", not "
                                  << width << " x " << height);
  rows.r0.resize(width);
  rows.r1.resize(width);
  const std::uint32_t* ix = k.index_x.data();
  const std::uint32_t* a0 = k.w0_x.data();
  const std::uint32_t* a1 = k.w1_x.data();
  // Blends one source row across, leaving values scaled by 256 (at most 255 · 256 = 65280); the
  // vertical blend adds the other 8 fraction bits.
  auto horizontal = [&](std::uint32_t sy, std::uint32_t* r) {
    const std::uint8_t* p = in + std::size_t{sy} * sw;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t s = ix[x];
      r[x] = p[s] * a0[x] + p[std::min(s + 1, sw - 1)] * a1[x];
    }
  };
  std::uint32_t* r0 = rows.r0.data();
  std::uint32_t* r1 = rows.r1.data();
  // UINT32_MAX means nothing is loaded yet; it cannot match a real row, since those are at most sh
  // − 1.
  std::uint32_t have0 = UINT32_MAX, have1 = UINT32_MAX;  // source rows in r0 and r1
  for (std::uint32_t y = y_first; y < y_end; ++y) {
    const std::uint32_t s0 = k.index_y[y], s1 = std::min(s0 + 1, sh - 1);
    // Neighbouring output rows mostly share their source rows: keep what is there.
    if (have0 != s0) {
      // Moving from source rows (3, 4) to (4, 5), row 4 is already in r1: the swap makes it r0,
      // and only row 5 is computed below.
      if (have1 == s0) {
        std::swap(r0, r1);
        std::swap(have0, have1);
      } else {
        horizontal(s0, r0);
        have0 = s0;
      }
    }
    if (have1 != s1) {
      horizontal(s1, r1);
      have1 = s1;
    }
    const std::uint32_t b0 = k.w0_y[y], b1 = k.w1_y[y];
    std::uint8_t* orow = o + std::size_t{y} * width;
    // 16 fraction bits in all (at most 255 · 2^16), rounded half up.
    for (std::uint32_t x = 0; x < width; ++x)
      orow[x] = static_cast<std::uint8_t>((r0[x] * b0 + r1[x] * b1 + 32768u) >> 16);
  }
}

common::GreyImage resize_linear(const common::GreyImage& src, std::uint32_t width,
                                std::uint32_t height) {
  common::GreyImage out(width, height);
  ResizeScratch k;
  resize_linear_into(src.samples().data(), src.width(), src.height(), out.samples().data(),
                     width, height, k);
  return out;
}

// Each table has h + 1 rows spaced row_stride apart, which must be at least w + 1. Entry (y, x)
// sums the pixels above and left of it, so row 0 and column 0 are zero. Pixels 1 2 / 3 4 give sum
// rows 0 0 0, 0 1 3 and 0 4 10. `t` is scratch for the tilted table.
void integrals_into(const std::uint8_t* px, std::uint32_t w, std::uint32_t h,
                    std::uint32_t row_stride, std::uint32_t* s, std::uint32_t* q,
                    std::uint32_t* tilted, std::vector<std::uint32_t>& t) {
  const std::size_t stride = row_stride;
  std::fill_n(s, std::size_t{w} + 1, 0u);
  std::fill_n(q, std::size_t{w} + 1, 0u);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t run = 0, run_sq = 0;
    const std::uint8_t* p = px + std::size_t{y} * w;
    std::uint32_t* srow = s + (std::size_t{y} + 1) * stride;
    std::uint32_t* qrow = q + (std::size_t{y} + 1) * stride;
    srow[0] = 0;
    qrow[0] = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      run += p[x];
      // Squares can exceed 32 bits: 66051 pixels of 255 still fit, one more wraps. As unsigned
      // arithmetic is modulo 2^32, a box taken from four corners stays exact while the box's own
      // sum fits.
      run_sq += std::uint32_t{p[x]} * p[x];
      // The second index is the cell directly above, already final because rows are filled from
      // the top.
      srow[x + 1] = run + srow[x + 1 - stride];
      qrow[x + 1] = run_sq + qrow[x + 1 - stride];
    }
  }
  if (tilted == nullptr) return;

  // T(X, Y) = T(X − 1, Y − 1) + T(X + 1, Y − 1) − T(X, Y − 2) + p(X − 1, Y − 1) + p(X − 1, Y − 2)
  // reaches h columns beyond either side of the image, so it runs on a widened buffer whose
  // pixels outside the image are zero.
  const std::int64_t pad = std::int64_t{h} + 1;
  // Index i stands for column X = i − pad. With w = 4 and h = 3, pad is 4 and wide is 13, and the
  // columns kept, X = 0 to 4, are i = 4 to 8.
  const std::size_t wide = static_cast<std::size_t>(w + 1 + 2 * pad);
  // Clearing matters even when `t` is reused: row 0 and the two outermost columns are read by the
  // recurrence but not written by it.
  t.assign((std::size_t{h} + 1) * wide, 0u);
  auto pix = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return px[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
  };
  for (std::uint32_t y = 1; y <= h; ++y) {
    std::uint32_t* row = t.data() + std::size_t{y} * wide;
    const std::uint32_t* up = row - wide;
    // Row 1 has no row two above it; both terms that would come from there are zero.
    const std::uint32_t* up2 = y >= 2 ? up - wide : nullptr;
    for (std::size_t i = 1; i + 1 < wide; ++i) {
      const std::int64_t X = static_cast<std::int64_t>(i) - pad;
      std::uint32_t v = up[i - 1] + up[i + 1] + pix(X - 1, y - 1);
      // The subtraction removes the overlap that up[i − 1] and up[i + 1] both contain.
      // Intermediate wrapping is harmless in unsigned arithmetic.
      if (up2 != nullptr) v += pix(X - 1, std::int64_t{y} - 2) - up2[i];
      row[i] = v;
    }
  }
  for (std::uint32_t y = 0; y <= h; ++y)
    std::copy_n(t.data() + std::size_t{y} * wide + static_cast<std::size_t>(pad), w + 1,
                tilted + std::size_t{y} * stride);
}

// First half of the integrals split in two: each table row y + 1 gets the running sums of pixel
// row y alone, without the rows above. Bands of rows are thus independent, and the one starting at
// 0 also clears table row 0.
void integral_rows(const std::uint8_t* px, std::uint32_t w, std::uint32_t y0, std::uint32_t y1,
                   std::uint32_t row_stride, std::uint32_t* s, std::uint32_t* q) {
  const std::size_t stride = row_stride;
  if (y0 == 0) {
    std::fill_n(s, std::size_t{w} + 1, 0u);
    std::fill_n(q, std::size_t{w} + 1, 0u);
  }
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint32_t run = 0, run_sq = 0;
    const std::uint8_t* p = px + std::size_t{y} * w;
    std::uint32_t* srow = s + (std::size_t{y} + 1) * stride;
    std::uint32_t* qrow = q + (std::size_t{y} + 1) * stride;
    srow[0] = 0;
    qrow[0] = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      run += p[x];
      run_sq += std::uint32_t{p[x]} * p[x];
      srow[x + 1] = run;
      qrow[x + 1] = run_sq;
    }
  }
}

// Second half: adds each table row to the next, in place. r0 and r1 count table rows, one more
// than pixel rows, so a full pass ends at h + 1 and w + 1. integral_rows must have filled these
// rows, and row r0 − 1 must be final in these columns. Separate column ranges are independent, but
// a range must be run only once, since a second pass would add again. In the 2 × 2 example row 2
// goes from 0 3 7 to 0 4 10.
void integral_columns(std::uint32_t r0, std::uint32_t r1, std::uint32_t x0, std::uint32_t x1,
                      std::uint32_t row_stride, std::uint32_t* s, std::uint32_t* q) {
  const std::size_t stride = row_stride;
  // Row 1 would take row 0's zeros.
  for (std::uint32_t y = std::max(r0, 2u); y < r1; ++y) {
    std::uint32_t* srow = s + std::size_t{y} * stride;
    std::uint32_t* qrow = q + std::size_t{y} * stride;
    const std::uint32_t* sup = srow - stride;
    const std::uint32_t* qup = qrow - stride;
    for (std::uint32_t x = x0; x < x1; ++x) {
      srow[x] += sup[x];
      qrow[x] += qup[x];
    }
  }
}

// Allocates tightly packed tables (stride w + 1). Without want_tilted the third stays empty, and
// the null pointer makes integrals_into stop after the first two.
Integrals integrals(const common::GreyImage& image, bool want_tilted) {
  const std::uint32_t w = image.width(), h = image.height();
  Integrals r{common::Array2D<std::uint32_t>(h + 1, w + 1),
              common::Array2D<std::uint32_t>(h + 1, w + 1), {}};
  if (want_tilted) r.tilted = common::Array2D<std::uint32_t>(h + 1, w + 1);
  std::vector<std::uint32_t> wide;
  integrals_into(image.samples().data(), w, h, w + 1, r.sum.data(), r.squares.data(),
                 want_tilted ? r.tilted.data() : nullptr, wide);
  return r;
}

}  // namespace quorvane::tindrel::detector
