// The grey and RGB rasters, and the Rec. 709 grey conversion of every frame layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/cpu_dispatch.h"
#include "common/frame_view.h"

namespace quorvane::common {

// A raster of `Channels` 8-bit samples per pixel, row by row from the top, without padding:
// pixel (x, y) starts at sample Channels·(y·width + x). GreyImage holds luminance, RgbImage
// red, green and blue in that order.
template <unsigned Channels>
class Raster {
 public:
  // What get() and set() take: one sample, or the pixel's samples in order.
  using Pixel = std::conditional_t<Channels == 1, std::uint8_t, std::array<std::uint8_t, Channels>>;

  Raster() = default;
  // A zero-filled image; refuses a sample count that does not fit the address width.
  Raster(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), samples_count_(sample_bytes(width, height)) {
    samples_ = make_zeroed<std::uint8_t>(samples_count_, __FILE__, __LINE__);
  }
  // An image over existing samples, taken over without copying. `samples` must hold at least
  // Channels·width·height bytes; bytes after those are kept but carry no pixels.
  static Raster from_samples(std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t>&& samples) {
    const std::size_t need = sample_bytes(width, height);
    QV_CHECK_MSG(samples.size() >= need, "a " << width << " x " << height << " "
                                              << (Channels == 1 ? "grey" : "RGB")
                                              << " image needs " << need << " samples, got "
                                              << samples.size());
    Raster img;
    img.width_ = width;
    img.height_ = height;
    img.samples_count_ = need;
    img.samples_ = std::move(samples);
    return img;
  }

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  // Channels·width·height.
  std::size_t sample_count() const noexcept { return samples_count_; }

  Pixel get(std::uint32_t x, std::uint32_t y) const {
    const std::size_t o = offset(x, y);
    if constexpr (Channels == 1) {
      return samples_[o];
    } else {
      Pixel p;
      for (unsigned c = 0; c < Channels; ++c) p[c] = samples_[o + c];
      return p;
    }
  }
  void set(std::uint32_t x, std::uint32_t y, Pixel p) {
    const std::size_t o = offset(x, y);
    if constexpr (Channels == 1) {
      samples_[o] = p;
    } else {
      for (unsigned c = 0; c < Channels; ++c) samples_[o + c] = p[c];
    }
  }

  // The Channels·width·height pixel samples.
  std::span<std::uint8_t> samples() noexcept { return {samples_.data(), samples_count_}; }
  std::span<const std::uint8_t> samples() const noexcept {
    return {samples_.data(), samples_count_};
  }
  // Every byte of the storage, including any extra bytes after the pixels.
  std::span<const std::uint8_t> storage() const noexcept { return samples_; }
  // Gives up the storage (its address is unchanged), leaving the image empty.
  std::vector<std::uint8_t> release() && noexcept {
    width_ = height_ = 0;
    samples_count_ = 0;
    return std::move(samples_);
  }

 private:
  static std::size_t sample_bytes(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // fits 64 bits
    return checked_bytes(pixels, Channels, __FILE__, __LINE__);
  }
  std::size_t offset(std::uint32_t x, std::uint32_t y) const {
    QV_CHECK_MSG(x < width_ && y < height_, "pixel (" << x << ", " << y << ") outside a "
                                                      << width_ << " x " << height_ << " image");
    return Channels * (static_cast<std::size_t>(y) * width_ + x);
  }

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t samples_count_ = 0;
  std::vector<std::uint8_t> samples_;
};

using GreyImage = Raster<1>;
using RgbImage = Raster<3>;

// Either a grey or an RGB image; the alternative held says which.
using ImageValue = std::variant<GreyImage, RgbImage>;

// Rec. 709 luma of an RGB pixel, computed in 32-bit floats as (0.2126·R + 0.7152·G) + 0.0722·B
// and truncated toward zero.
inline std::uint8_t rec709_luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  const float y = (0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g)) +
                  0.0722f * static_cast<float>(b);
  // The weights sum to just above 1, so 255·(sum) can exceed 255 by a hair.
  return y >= 255.0f ? std::uint8_t{255} : static_cast<std::uint8_t>(y);
}

// The grey image of an RGB image, pixel by pixel with rec709_luma.
GreyImage to_grey(const RgbImage& rgb);

// Rows y0 … y1 − 1 of `frame` as rec709_luma grey, packed at `out`: the red, green and blue
// bytes of each pixel wherever its layout keeps them, alpha ignored, a grey value g taken as
// the pixel (g, g, g).
void grey_rows(const FrameView& frame, std::uint32_t y0, std::uint32_t y1, std::uint8_t* out);

// The implementations of the grey conversion, for the tests.
KernelChoice& grey_conversion_choice() noexcept;

// The 8-bit grey form of an image value: a grey image is moved out unchanged, an RGB image
// converted with to_grey.
GreyImage to_grey(ImageValue&& img);

// The 8-bit RGB form of an image value: an RGB image is moved out unchanged, a grey image
// gets its sample in all three channels.
RgbImage to_rgb(ImageValue&& img);

}  // namespace quorvane::common
