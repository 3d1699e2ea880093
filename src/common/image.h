// The grey and RGB rasters, and the Rec. 709 grey conversion of every frame layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/check.h"
#include "common/cpu_dispatch.h"
#include "common/frame_view.h"

namespace quorvane::common {

// A raster of 8-bit luminance samples, row by row from the top, without padding.
class GreyImage {
 public:
  GreyImage() = default;
  // A zero-filled image; refuses a sample count that does not fit the address width.
  GreyImage(std::uint32_t width, std::uint32_t height);
  // An image over existing samples, taken over without copying. `samples` must hold at least
  // width·height bytes; only those are pixels.
  static GreyImage from_samples(std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t>&& samples);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::size_t pixel_count() const noexcept { return pixels_; }

  std::uint8_t get(std::uint32_t x, std::uint32_t y) const {
    QV_CHECK_MSG(x < width_ && y < height_, "pixel (" << x << ", " << y << ") outside a "
                                                      << width_ << " x " << height_ << " image");
    return samples_[static_cast<std::size_t>(y) * width_ + x];
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    QV_CHECK_MSG(x < width_ && y < height_, "pixel (" << x << ", " << y << ") outside a "
                                                      << width_ << " x " << height_ << " image");
    samples_[static_cast<std::size_t>(y) * width_ + x] = v;
  }

  // The width·height pixel samples.
  std::span<std::uint8_t> samples() noexcept { return {samples_.data(), pixels_}; }
  std::span<const std::uint8_t> samples() const noexcept { return {samples_.data(), pixels_}; }
  // Gives up the storage (its address is unchanged), leaving the image empty.
  std::vector<std::uint8_t> release() && noexcept;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t pixels_ = 0;
  std::vector<std::uint8_t> samples_;
};

// A raster of red, green, blue 8-bit samples per pixel, row by row from the top, without
// padding: pixel (x, y) starts at sample 3·(y·width + x).
class RgbImage {
 public:
  RgbImage() = default;
  // A zero-filled image; refuses a byte count that does not fit the address width.
  RgbImage(std::uint32_t width, std::uint32_t height);
  // An image over existing samples, taken over without copying. `samples` must hold at least
  // 3·width·height bytes; bytes after those are kept but carry no pixels.
  static RgbImage from_samples(std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint8_t>&& samples);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  // 3·width·height.
  std::size_t byte_count() const noexcept { return bytes_; }

  std::array<std::uint8_t, 3> get(std::uint32_t x, std::uint32_t y) const {
    const std::size_t o = offset(x, y);
    return {samples_[o], samples_[o + 1], samples_[o + 2]};
  }
  void set(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> rgb) {
    const std::size_t o = offset(x, y);
    samples_[o] = rgb[0];
    samples_[o + 1] = rgb[1];
    samples_[o + 2] = rgb[2];
  }

  // The 3·width·height pixel bytes.
  std::span<std::uint8_t> samples() noexcept { return {samples_.data(), bytes_}; }
  std::span<const std::uint8_t> samples() const noexcept { return {samples_.data(), bytes_}; }
  // Every byte of the storage, including any extra bytes after the pixels.
  std::span<const std::uint8_t> storage() const noexcept { return samples_; }

 private:
  std::size_t offset(std::uint32_t x, std::uint32_t y) const {
    QV_CHECK_MSG(x < width_ && y < height_, "pixel (" << x << ", " << y << ") outside a "
                                                      << width_ << " x " << height_ << " image");
    return 3 * (static_cast<std::size_t>(y) * width_ + x);
  }

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::uint8_t> samples_;
};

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
