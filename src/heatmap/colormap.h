// Colormaps and their lookup tables: a listed colormap's colours in order, or a segmented
// one's channels interpolated linearly between points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <utility>
#include <vector>

namespace quorvane::heatmap {

// One entry of a lookup table: red, green, blue, laid out like one pixel of an RGB image.
struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(const RgbColor&, const RgbColor&) = default;
};

// Entry i is the colour for intensity i.
using Lut = std::vector<RgbColor>;

// A colour of a listed colormap, each component nominally in [0, 1].
struct ColorTriple {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
};

// A point of one channel of a segmented colormap. The segment arriving at `x` from below ends on
// `y0`; the one leaving `x` upwards starts from `y1`, so y0 != y1 makes a step.
struct SegmentPoint {
  double x = 0.0;
  double y0 = 0.0;
  double y1 = 0.0;
};

// Converts a float to an 8-bit sample: above 255 gives 255, otherwise the value is truncated
// toward zero, and negative values and NaN give 0. No rounding.
std::uint8_t to_sample(double v) noexcept;

// Converts a float to an unsigned 64-bit count by truncation toward zero, holding it within
// range: negative values and NaN give 0, values of 2^64 and above give 2^64 - 1.
std::uint64_t to_count(double v) noexcept;

// Something that can turn itself into a lookup table.
class Colormap {
 public:
  virtual ~Colormap() = default;

  // Returns a newly built table; `n` is the number of entries wanted, which a kind may ignore.
  virtual Lut get_lut(std::size_t n) const = 0;

 protected:
  Colormap() = default;
  Colormap(const Colormap&) = default;
  Colormap& operator=(const Colormap&) = default;
};

// A colormap given as its colours in order of increasing intensity. Its table has one entry per
// colour, each component scaled by 256 (not 255) and converted with to_sample, so 1.0 saturates
// and everything from 255/256 upward gives 255.
class ListedColormap final : public Colormap {
 public:
  explicit ListedColormap(std::vector<ColorTriple> colors) : lut(std::move(colors)) {}

  // Ignores `n`: the table always has lut.size() entries.
  Lut get_lut(std::size_t n) const override;

  std::vector<ColorTriple> lut;
};

// A colormap given per channel as a list of points with x rising from 0.0 to 1.0; between two
// points the channel runs linearly from the lower point's y1 to the upper point's y0.
class LinearSegmentedColormap final : public Colormap {
 public:
  LinearSegmentedColormap(std::vector<SegmentPoint> red_points,
                          std::vector<SegmentPoint> green_points,
                          std::vector<SegmentPoint> blue_points)
      : red(std::move(red_points)), green(std::move(green_points)), blue(std::move(blue_points)) {}

  // The same as generate_lut(n).
  Lut get_lut(std::size_t n) const override;

  // A table of exactly `n` entries built channel by channel with interpolate_color. Fails with an
  // internal error under the same conditions as interpolate_color.
  Lut generate_lut(std::size_t n) const;

  std::vector<SegmentPoint> red;
  std::vector<SegmentPoint> green;
  std::vector<SegmentPoint> blue;
};

// The samples of one channel for a table of `n` entries. Returns max(len, n) samples, where len
// is the count the points reach; only points with x above 1.0 make it exceed `n`. Fails with an
// internal error when the points' x values decrease, or when `n` > 0 and the points produce no
// sample at all (no points, or all of them at index 0).
std::vector<std::uint8_t> interpolate_color(std::span<const SegmentPoint> colors, std::size_t n);

// Diagnostic text forms: the type name, then the fields by name in braces, each list written as
// bracketed, comma-separated parenthesised triples.
std::ostream& operator<<(std::ostream& os, const RgbColor& c);
std::ostream& operator<<(std::ostream& os, const ListedColormap& cmap);
std::ostream& operator<<(std::ostream& os, const LinearSegmentedColormap& cmap);

}  // namespace quorvane::heatmap
