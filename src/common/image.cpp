// The grey and RGB rasters, and the Rec. 709 grey conversion with its vectorised copies.
#include "common/image.h"

#include <utility>

#include "common/buffer.h"
#include "common/cpu_dispatch.h"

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

// Chooses the layout once per call, outside the pixel loop, so each loop runs with constant
// offsets. A format outside the enum matches no case and leaves `dst` unwritten.
[[gnu::always_inline]] inline void luma_any(PixelFormat f, const std::uint8_t* src,
                                            std::uint8_t* dst, std::size_t n) {
  switch (f) {
    case PixelFormat::Rgb: return luma_body<0, 1, 2, 3>(src, dst, n);
    case PixelFormat::Bgr: return luma_body<2, 1, 0, 3>(src, dst, n);
    case PixelFormat::Rgba: return luma_body<0, 1, 2, 4>(src, dst, n);
    case PixelFormat::Bgra: return luma_body<2, 1, 0, 4>(src, dst, n);
    // A grey byte goes through the weights instead of being copied, so it matches an RGB pixel
    // with that value in all three channels.
    case PixelFormat::Grey: return luma_body<0, 0, 0, 1>(src, dst, n);
  }
}

using LumaFn = void (*)(PixelFormat, const std::uint8_t*, std::uint8_t*, std::size_t);

void luma_portable(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  luma_any(f, src, dst, n);
}

#if QV_HAVE_AVX2_COPIES
// Inlining luma_any here is what compiles its loops for AVX2. Call it only where cpu_has_avx2
// holds, as the list below ensures unless a copy is forced.
QV_TARGET_AVX2 void luma_avx2(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst,
                              std::size_t n) {
  luma_any(f, src, dst, n);
}
#endif

#if QV_HAVE_AVX512_COPIES
QV_TARGET_AVX512 void luma_avx512(PixelFormat f, const std::uint8_t* src, std::uint8_t* dst,
                                  std::size_t n) {
  luma_any(f, src, dst, n);
}
#endif

// The count must match the entries the same macros let in: three on x86-64, one elsewhere. A count
// too high would leave an entry with a null `usable`, which cpu_mask calls.
KernelFamily<LumaFn, 1 + QV_HAVE_AVX2_COPIES + QV_HAVE_AVX512_COPIES> g_luma("grey conversion", {{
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
  // Sample i fills 3i to 3i + 2: grey sample 2 goes to 6, 7 and 8.
  for (std::size_t i = 0; i < src.size(); ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  return rgb;
}

}  // namespace quorvane::common
