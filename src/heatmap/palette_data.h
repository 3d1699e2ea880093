// The palettes' fixed data: nipy_spectral's segment points, the viridis and plasma colours.
#pragma once

#include <array>

#include "heatmap/colormap.h"

namespace quorvane::heatmap {

// The nipy_spectral segment data: 21 points per channel at x = 0.0, 0.05, ..., 1.0, each with
// y0 equal to y1.
extern const std::array<SegmentPoint, 21> kNipySpectralRed;
extern const std::array<SegmentPoint, 21> kNipySpectralGreen;
extern const std::array<SegmentPoint, 21> kNipySpectralBlue;

// The published 256-colour viridis and plasma tables, six decimals per component, from the
// lowest intensity to the highest.
extern const std::array<ColorTriple, 256> kViridisColors;
extern const std::array<ColorTriple, 256> kPlasmaColors;

}  // namespace quorvane::heatmap
