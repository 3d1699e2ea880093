// The caller's QuorvaneImage descriptions, checked against their buffers and turned into views
// of their rows from the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/frame_view.h"
#include "quorvane/quorvane.h"

namespace quorvane::lib {

// An output picture: row y starts at top + y · stride.
struct PictureView {
  std::uint8_t* top = nullptr;
  std::ptrdiff_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  common::PixelFormat format = common::PixelFormat::Rgb;

  std::uint8_t* row(std::uint32_t y) const noexcept {
    return top + static_cast<std::ptrdiff_t>(y) * stride;
  }
};

// Checks an input frame (any format) and returns the view of its rows; fails with an internal
// error naming what is wrong.
common::FrameView input_view(const QuorvaneImage* image);

// Checks an output picture (RGB, BGR, RGBA or BGRA) of the input's size.
PictureView output_view(const QuorvaneImage& image, std::uint32_t width, std::uint32_t height);

// Writes the frame as packed RGB, 3·width·height bytes: what scan_image() would be given.
void copy_as_rgb(const common::FrameView& frame, std::span<std::uint8_t> rgb);

}  // namespace quorvane::lib
