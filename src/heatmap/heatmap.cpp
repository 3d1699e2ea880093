// The built-in palettes' colormaps, and colouring a grey picture through a palette's table.
#include "heatmap/heatmap.h"

#include <array>
#include <memory>
#include <utility>

#include "common/check.h"
#include "heatmap/colouring.h"
#include "heatmap/palette_data.h"

namespace quorvane::heatmap {
namespace {

// Copies a fixed array into a vector, since the colormap owns its points.
template <std::size_t N>
std::vector<SegmentPoint> points(const std::array<SegmentPoint, N>& a) {
  return {a.begin(), a.end()};
}

template <std::size_t N>
std::vector<ColorTriple> colors(const std::array<ColorTriple, N>& a) {
  return {a.begin(), a.end()};
}

std::unique_ptr<Colormap> make_colormap(ColorMaps m) {
  switch (m) {
    case ColorMaps::Binary: {
      // At 256 entries this ramp is the identity: entry v is 255 * (v + 1) / 256 truncated, so
      // entry 127 is 127.5 cut to 127 and grey stays unchanged.
      const std::vector<SegmentPoint> ramp = {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};
      return std::make_unique<LinearSegmentedColormap>(ramp, ramp, ramp);
    }
    case ColorMaps::NipySpectral:
      return std::make_unique<LinearSegmentedColormap>(
          points(kNipySpectralRed), points(kNipySpectralGreen), points(kNipySpectralBlue));
    case ColorMaps::Viridis:
      return std::make_unique<ListedColormap>(colors(kViridisColors));
    case ColorMaps::Plasma:
      return std::make_unique<ListedColormap>(colors(kPlasmaColors));
  }
  // Reached when m holds a value outside the enumerators, which a cast can produce.
  QV_FAIL("no palette has the value " << int{static_cast<std::uint8_t>(m)});
}

}  // namespace

// Cases are matched on the full int: a plain cast would narrow 256 to 0 and accept it as Binary.
std::optional<ColorMaps> color_maps_from_int(int v) noexcept {
  switch (v) {
    case 0:
      return ColorMaps::Binary;
    case 1:
      return ColorMaps::NipySpectral;
    case 2:
      return ColorMaps::Viridis;
    case 3:
      return ColorMaps::Plasma;
    default:
      return std::nullopt;
  }
}

// The temporary colormap lives until the end of this initializer, which is enough because get_lut
// returns its table by value.
Heatmap::Heatmap(ColorMaps m) : lut_(make_colormap(m)->get_lut(kLutSize)) {}

common::RgbImage Heatmap::convert_image(common::ImageValue img) const {
  const common::GreyImage grey = common::to_grey(std::move(img));
  // Every 8-bit sample must have an entry; checked once so the loop needs no test per pixel.
  const PixelTable table = pixel_table(lut_, common::PixelFormat::Rgb);
  // Rows are packed without padding, so the stride below is three bytes per pixel: a width of 100
  // gives 300.
  common::RgbImage out(grey.width(), grey.height());
  colour_rows(grey, table,
              {out.samples().data(), static_cast<std::ptrdiff_t>(3 * std::size_t{grey.width()}),
               grey.width(), grey.height()},
              0, grey.height());
  return out;
}

}  // namespace quorvane::heatmap
