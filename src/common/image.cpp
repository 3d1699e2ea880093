// The grey and RGB rasters, and the Rec. 709 grey conversion with its vectorised copies.
#include "common/image.h"

#include <utility>

#include "common/buffer.h"
#include "common/cpu_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::common {
namespace {

// The arithmetic of rec709_luma, written so that it vectorises. `R`, `G`, `B` are the byte
// offsets of the channels in a pixel of `Bpp` bytes; a grey frame (Bpp 1) reads its one byte
// as all three.
template <unsigned R, unsigned G, unsigned B, unsigned Bpp>
[[gnu::always_inline]] inline void luma_body(const std::uint8_t* src, std::uint8_t* dst,
                                             std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The parentheses fix the order of the float additions to that of rec709_luma; regrouping them
    // could round differently and change a pixel.
    const float y = (0.2126f * static_cast<float>(src[Bpp * i + R]) +
                     0.7152f * static_cast<float>(src[Bpp * i + G])) +
                    0.0722f * static_cast<float>(src[Bpp * i + B]);
    // Clamps before the conversion, so the int is in 0 to 255 and the narrowing cast cannot wrap.
    // Pure green (0, 255, 0) gives about 182.38, stored as 182.
    const float held = y < 255.0f ? y : 255.0f;
    dst[i] = static_cast<std::uint8_t>(static_cast<int>(held));
  }
}

// Calls run.template operator()<R, G, B, Bpp>() with the channel offsets and pixel size of
// layout f (a grey frame reads its one byte as all three). Inlined, so that what `run` calls
// takes its caller's instruction set.
template <class Run>
[[gnu::always_inline]] inline void by_layout(PixelFormat f, const Run& run) {
  switch (f) {
    case PixelFormat::Rgb:
      return run.template operator()<0, 1, 2, 3>();
    case PixelFormat::Bgr:
      return run.template operator()<2, 1, 0, 3>();
    case PixelFormat::Rgba:
      return run.template operator()<0, 1, 2, 4>();
    case PixelFormat::Bgra:
      return run.template operator()<2, 1, 0, 4>();
    case PixelFormat::Grey:
      return run.template operator()<0, 0, 0, 1>();
  }
}

[[gnu::always_inline]] inline void luma_any(PixelFormat f, const std::uint8_t* src,
                                            std::uint8_t* dst, std::size_t n) {
  by_layout(
      f, [&]<unsigned R, unsigned G, unsigned B, unsigned Bpp>()
             __attribute__((always_inline)) { luma_body<R, G, B, Bpp>(src, dst, n); });
}

using LumaFn = void (*)(PixelFormat, const std::uint8_t*, std::uint8_t*, std::size_t);

void luma_portable(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  luma_any(f, src, dst, n);
}

#if QV_HAVE_AVX2_COPIES
QV_TARGET_AVX2 void luma_avx2(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst,
                              std::size_t n) {
  luma_any(f, src, dst, n);
}
#endif

#if QV_HAVE_AVX512_COPIES
// The byte shuffle taking channel c of a 128-bit lane's four 3-byte pixels to its dwords.
QV_TARGET_AVX512 inline __m512i channel_pick(int c) {
  const auto at = [c](int j) {
    return static_cast<int>(0xFFFFFF00u | static_cast<unsigned>(3 * j + c));
  };
  return _mm512_set4_epi32(at(3), at(2), at(1), at(0));
}

// Sixteen pixels' channels as 32-bit lanes, R G B, from `p` (16 pixels of Bpp bytes).
template <unsigned R, unsigned G, unsigned B, unsigned Bpp>
QV_TARGET_AVX512 inline void channels16(const std::uint8_t* p, __m512i& r, __m512i& g, __m512i& b) {
  if constexpr (Bpp == 1) {
    r = g = b =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (Bpp == 4) {
    const __m512i v = _mm512_loadu_si512(p), byte = _mm512_set1_epi32(0xFF);
    r = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8 * R), byte);
    g = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8 * G), byte);
    b = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8 * B), byte);
  } else {
    // 48 bytes, four pixels' 12 in each 128-bit lane, then each channel's byte of pixel j
    // to the low byte of the lane's dword j (index -1: a zero byte).
    const __m512i v = _mm512_maskz_permutexvar_epi32(
        0xFFFF, _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0),
        _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, p));
    r = _mm512_shuffle_epi8(v, channel_pick(R));
    g = _mm512_shuffle_epi8(v, channel_pick(G));
    b = _mm512_shuffle_epi8(v, channel_pick(B));
  }
}

// luma_body sixteen pixels at a time, the same operations in the same order; the last
// pixels of a row go through luma_body itself.
template <unsigned R, unsigned G, unsigned B, unsigned Bpp>
QV_TARGET_AVX512 void luma16(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const __m512 wr = _mm512_set1_ps(0.2126f), wg = _mm512_set1_ps(0.7152f),
               wb = _mm512_set1_ps(0.0722f), top = _mm512_set1_ps(255.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i r, g, b;
    channels16<R, G, B, Bpp>(src + Bpp * i, r, g, b);
    const __m512 y =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(wr, _mm512_maskz_cvtepi32_ps(0xFFFF, r)),
                                    _mm512_mul_ps(wg, _mm512_maskz_cvtepi32_ps(0xFFFF, g))),
                      _mm512_mul_ps(wb, _mm512_maskz_cvtepi32_ps(0xFFFF, b)));
    // min(y, 255) is y < 255 ? y : 255; y is never negative.
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + i),
        _mm512_maskz_cvtepi32_epi8(
            0xFFFF, _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_maskz_min_ps(0xFFFF, y, top))));
  }
  luma_body<R, G, B, Bpp>(src + Bpp * i, dst + i, n - i);
}

QV_TARGET_AVX512 void luma_avx512(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst,
                                  std::size_t n) {
  by_layout(f, [&]<unsigned R, unsigned G, unsigned B, unsigned Bpp>() {
    luma16<R, G, B, Bpp>(src, dst, n);
  });
}
#endif

KernelFamily<LumaFn, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_luma(
    "grey conversion", {{
#if QV_HAVE_AVX512_COPIES
                           {"avx512", cpu_has_avx512, luma_avx512},
#endif
#if QV_HAVE_AVX2_COPIES
                           {"avx2", cpu_has_avx2, luma_avx2},
#endif
                           {"portable", cpu_any, luma_portable},
                       }});

}  // namespace

KernelChoice& grey_conversion_choice() noexcept { return g_luma; }

void grey_rows(const FrameView& frame, std::uint32_t y0, std::uint32_t y1, std::uint8_t* out) {
  // Fetched once, so one call converts all its rows with the same implementation.
  const LumaFn f = g_luma.get();
  // Output is relative to y0: with y0 = 10 and width 640, row 12 lands at out + 1280. The offset
  // is computed in size_t. The caller ensures y1 is at most the frame's height.
  for (std::uint32_t y = y0; y < y1; ++y)
    f(frame.format, frame.row(y), out + std::size_t{y - y0} * frame.width, frame.width);
}

GreyImage to_grey(const RgbImage& rgb) {
  GreyImage grey(rgb.width(), rgb.height());
  // Rasters have no padding, so the whole image converts as one run of width·height pixels.
  g_luma.get()(PixelFormat::Rgb, rgb.samples().data(), grey.samples().data(), grey.sample_count());
  return grey;
}

GreyImage to_grey(ImageValue&& img) {
  if (auto* g = std::get_if<GreyImage>(&img)) return std::move(*g);
  // std::get yields an lvalue RgbImage, so this calls the overload above, not itself.
  return to_grey(std::get<RgbImage>(img));
}

RgbImage to_rgb(ImageValue&& img) {
  if (auto* c = std::get_if<RgbImage>(&img)) return std::move(*c);
  const auto& g = std::get<GreyImage>(img);
  RgbImage rgb(g.width(), g.height());
  const auto src = g.samples();
  const auto dst = rgb.samples();
  for (std::size_t i = 0; i < src.size(); ++i)
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  return rgb;
}

}  // namespace quorvane::common
