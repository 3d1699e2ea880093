#include "common/image.h"

#include <utility>

#include "common/buffer.h"
#include "common/cpu_dispatch.h"

namespace quorvane::common {
namespace {

std::size_t pixel_bytes(std::uint32_t width, std::uint32_t height, std::size_t per_pixel) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // fits 64 bits
  return checked_bytes(pixels, per_pixel, __FILE__, __LINE__);
}

}  // namespace

GreyImage::GreyImage(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(pixel_bytes(width, height, 1)) {
  samples_ = make_zeroed<std::uint8_t>(pixels_, __FILE__, __LINE__);
}

GreyImage GreyImage::from_samples(std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint8_t>&& samples) {
  const std::size_t need = pixel_bytes(width, height, 1);
  QV_CHECK_MSG(samples.size() >= need, "a " << width << " x " << height << " grey image needs "
                                            << need << " samples, got " << samples.size());
  GreyImage img;
  img.width_ = width;
  img.height_ = height;
  img.pixels_ = need;
  img.samples_ = std::move(samples);
  return img;
}

std::vector<std::uint8_t> GreyImage::release() && noexcept {
  width_ = height_ = 0;
  pixels_ = 0;
  return std::move(samples_);
}

RgbImage::RgbImage(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), bytes_(pixel_bytes(width, height, 3)) {
  samples_ = make_zeroed<std::uint8_t>(bytes_, __FILE__, __LINE__);
}

RgbImage RgbImage::from_samples(std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t>&& samples) {
  const std::size_t need = pixel_bytes(width, height, 3);
  QV_CHECK_MSG(samples.size() >= need, "a " << width << " x " << height << " RGB image needs "
                                            << need << " bytes, got " << samples.size());
  RgbImage img;
  img.width_ = width;
  img.height_ = height;
  img.bytes_ = need;
  img.samples_ = std::move(samples);
  return img;
}

namespace {

// The same arithmetic as rec709_luma, written so that it vectorises.
QV_VECTOR_CLONES void luma_rows(const std::uint8_t* src,
                                                                 std::uint8_t* dst,
                                                                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float y = (0.2126f * static_cast<float>(src[3 * i]) +
                     0.7152f * static_cast<float>(src[3 * i + 1])) +
                    0.0722f * static_cast<float>(src[3 * i + 2]);
    const float held = y < 255.0f ? y : 255.0f;
    dst[i] = static_cast<std::uint8_t>(static_cast<int>(held));
  }
}

}  // namespace

GreyImage to_grey(const RgbImage& rgb) {
  GreyImage grey(rgb.width(), rgb.height());
  luma_rows(rgb.samples().data(), grey.samples().data(), grey.pixel_count());
  return grey;
}

GreyImage to_grey(ImageValue&& img) {
  if (auto* g = std::get_if<GreyImage>(&img)) return std::move(*g);
  return to_grey(std::get<RgbImage>(img));
}

RgbImage to_rgb(ImageValue&& img) {
  if (auto* c = std::get_if<RgbImage>(&img)) return std::move(*c);
  const auto& g = std::get<GreyImage>(img);
  RgbImage rgb(g.width(), g.height());
  const auto src = g.samples();
  const auto dst = rgb.samples();
  for (std::size_t i = 0; i < src.size(); ++i) dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = src[i];
  return rgb;
}

}  // namespace quorvane::common
