/*
 * Turns a palette number into a colour table: the diverging one is computed here by blending three
 * fixed colours, the others come from the heatmap library, and an unknown number gives no table.
 */
#include <cstddef>

#include "cascade_view/cascade_view.h"
#include "heatmap/heatmap.h"

namespace quorvane::cascade_view {
namespace {

heatmap::Lut diverging() {
  constexpr heatmap::RgbColor kLow{33, 102, 172}, kMid{238, 238, 238}, kHigh{178, 24, 43};
  heatmap::Lut lut(heatmap::Heatmap::kLutSize);
  // Adding n / 2 rounds to nearest: at i = 64 red is (33 * 64 + 238 * 64 + 64) / 128 = 136.
  const auto mix = [](std::uint8_t a, std::uint8_t b, int t, int n) {
    return static_cast<std::uint8_t>((a * (n - t) + b * t + n / 2) / n);
  };
  for (int i = 0; i < 256; ++i) {
    const bool low = i < 128;
    const heatmap::RgbColor a = low ? kLow : kMid, b = low ? kMid : kHigh;
    // The upper half has 127 steps, so entry 128 is exactly the middle colour and entry 255
    // exactly the high one.
    const int t = low ? i : i - 128, n = low ? 128 : 127;
    lut[static_cast<std::size_t>(i)] = {mix(a.r, b.r, t, n), mix(a.g, b.g, t, n),
                                        mix(a.b, b.b, t, n)};
  }
  return lut;
}

}  // namespace

std::optional<heatmap::Lut> palette_lut(int palette) {
  if (palette == kDivergingPalette) return diverging();
  const auto maps = heatmap::color_maps_from_int(palette);
  if (!maps) return std::nullopt;
  return heatmap::Heatmap(*maps).lut();
}

}  // namespace quorvane::cascade_view
