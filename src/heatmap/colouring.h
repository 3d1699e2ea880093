// Colouring palette indices into pictures: the one routine behind Heatmap::convert_image and
// the scan contexts' output, for every pixel layout and row stride.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/image.h"
#include "common/task_runner.h"
#include "heatmap/colormap.h"

namespace quorvane::heatmap {

// Each palette entry as the bytes of one output pixel in one layout (alpha 255); a 3-byte
// layout uses the first three.
struct PixelTable {
  common::PixelFormat format = common::PixelFormat::Rgb;
  std::array<std::array<std::uint8_t, 4>, 256> entry{};
  // The first three bytes of each entry in the low bytes of a word, for the 3-byte layouts.
  std::array<std::uint64_t, 256> word{};
};

// The table of `lut` (at least 256 entries, else an internal error) for `format`, which must
// be a colour layout (not Grey).
PixelTable pixel_table(const Lut& lut, common::PixelFormat format);

// Rows of a picture to colour into: `height` rows of `width` pixels in the table's layout,
// row y at first_row + y · stride.
struct PictureRows {
  std::uint8_t* first_row = nullptr;
  std::ptrdiff_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Writes the table entry of every index of rows y0 … y1 − 1 (`indices` has the picture's
// size) into the picture.
void colour_rows(const common::GreyImage& indices, const PixelTable& table,
                 const PictureRows& out, std::uint32_t y0, std::uint32_t y1);

// colour_rows over the whole picture, in row bands on the runner: a few per thread, so that a
// slow band does not hold the others up for long.
void colour_picture(const common::GreyImage& indices, const PixelTable& table,
                    const PictureRows& out, common::TaskRunner& runner);

}  // namespace quorvane::heatmap
