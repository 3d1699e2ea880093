// A caller's frame in any of the pixel layouts the scan contexts take, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::common {

enum class PixelFormat : std::int32_t { Rgb = 0, Bgr = 1, Rgba = 2, Bgra = 3, Grey = 4 };

inline constexpr unsigned bytes_per_pixel(PixelFormat f) noexcept {
  switch (f) {
    case PixelFormat::Rgb:
    case PixelFormat::Bgr: return 3;
    case PixelFormat::Rgba:
    case PixelFormat::Bgra: return 4;
    case PixelFormat::Grey: return 1;
  }
  return 0;
}

// Rows from the top: row y starts at top + y · stride (the stride is negative for rows stored
// bottom-up). Validated against the caller's buffer before one is made.
struct FrameView {
  const std::uint8_t* top = nullptr;
  std::ptrdiff_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgb;

  const std::uint8_t* row(std::uint32_t y) const noexcept {
    return top + static_cast<std::ptrdiff_t>(y) * stride;
  }
};

}  // namespace quorvane::common
