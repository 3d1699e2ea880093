// The built-in palettes, and the Heatmap that colours a grey picture through one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/image.h"
#include "heatmap/colormap.h"

namespace quorvane::heatmap {

// The built-in palettes. The values are fixed: they cross the C boundary.
enum class ColorMaps : std::uint8_t { Binary = 0, NipySpectral = 1, Viridis = 2, Plasma = 3 };

// The palette with the value `v`, or nothing when no palette has it.
std::optional<ColorMaps> color_maps_from_int(int v) noexcept;

// Colours grey images through one palette's 256-entry lookup table. Immutable once built, so
// one Heatmap may be used from several threads at once.
class Heatmap {
 public:
  // The number of entries of every palette's table: one per 8-bit grey sample.
  static constexpr std::size_t kLutSize = 256;

  // Builds the palette's colormap, keeps its table and discards the colormap.
  explicit Heatmap(ColorMaps m);

  const Lut& lut() const noexcept { return lut_; }

  // Takes over `img` and returns an RGB image of its size in which every pixel is the table
  // entry for the pixel's grey sample. An 8-bit grey image is used as it is, without a copy; an
  // RGB image is first converted with common::to_grey.
  common::RgbImage convert_image(common::ImageValue img) const;

 private:
  Lut lut_;
};

}  // namespace quorvane::heatmap
