// The built-in palettes' colormaps, and colouring a grey picture through a palette's table.
#include "heatmap/heatmap.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "common/check.h"
#include "heatmap/palette_data.h"

namespace quorvane::heatmap {
namespace {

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
  QV_FAIL("no palette has the value " << int{static_cast<std::uint8_t>(m)});
}

// Writes the table entry of each of the `n` samples at `src` as three bytes to `dst`.
void colour_samples(const std::uint8_t* src, std::size_t n, std::uint8_t* dst,
                    const RgbColor* table) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight pixels fill three 64-bit words exactly. Assembling the words from entries packed in
    // the low bytes, and storing whole words, takes about half the time of byte-wise stores.
    std::array<std::uint64_t, 256> words;
    for (std::size_t v = 0; v < words.size(); ++v)
      words[v] = std::uint64_t{table[v].r} | std::uint64_t{table[v].g} << 8 |
                 std::uint64_t{table[v].b} << 16;
    const std::uint64_t* w = words.data();
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* s = src + i;
      const std::uint64_t c0 = w[s[0]], c1 = w[s[1]], c2 = w[s[2]], c3 = w[s[3]];
      const std::uint64_t c4 = w[s[4]], c5 = w[s[5]], c6 = w[s[6]], c7 = w[s[7]];
      const std::uint64_t w0 = c0 | c1 << 24 | c2 << 48;
      const std::uint64_t w1 = c2 >> 16 | c3 << 8 | c4 << 32 | c5 << 56;
      const std::uint64_t w2 = c5 >> 8 | c6 << 16 | c7 << 40;
      // Three stores of their own: staged in one array, the words were reloaded across two of
      // these stores, which stalls store forwarding and made the loop three times slower.
      std::memcpy(dst, &w0, 8);
      std::memcpy(dst + 8, &w1, 8);
      std::memcpy(dst + 16, &w2, 8);
      dst += 24;
    }
  }
  for (; i < n; ++i) {
    const RgbColor c = table[src[i]];
    dst[0] = c.r;
    dst[1] = c.g;
    dst[2] = c.b;
    dst += 3;
  }
}

}  // namespace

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

Heatmap::Heatmap(ColorMaps m) : lut_(make_colormap(m)->get_lut(kLutSize)) {}

common::RgbImage Heatmap::convert_image(common::ImageValue img) const {
  const common::GreyImage grey = common::to_grey(std::move(img));
  // Every 8-bit sample must have an entry; checked once so the loop needs no test per pixel.
  QV_CHECK_MSG(lut_.size() >= kLutSize,
               "a table of " << lut_.size() << " entries cannot colour 8-bit samples");
  common::RgbImage out(grey.width(), grey.height());
  const std::span<const std::uint8_t> src = grey.samples();
  colour_samples(src.data(), src.size(), out.samples().data(), lut_.data());
  return out;
}

}  // namespace quorvane::heatmap
