// Building the lookup tables of both colormap kinds, with fixed arithmetic, and their text forms.
#include "heatmap/colormap.h"

#include <charconv>
#include <limits>
#include <ostream>
#include <string_view>
#include <system_error>

#include "common/buffer.h"
#include "common/check.h"

namespace quorvane::heatmap {
namespace {

// Shortest text that reads back as the same double, so the diagnostic form hides nothing.
void write_double(std::ostream& os, double v) {
  char buf[32];
  // Without a precision argument, to_chars picks the shortest form that round-trips. The longest
  // such double takes 24 characters, as in -2.2250738585072014e-308, so 32 bytes are enough. It
  // writes no terminator, which is why the length comes from end.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  QV_CHECK(ec == std::errc{});
  os << std::string_view(buf, static_cast<std::size_t>(end - buf));
}

void write_triple(std::ostream& os, double a, double b, double c) {
  os << '(';
  write_double(os, a);
  os << ", ";
  write_double(os, b);
  os << ", ";
  write_double(os, c);
  os << ')';
}

// These two overloads let write_list print either element type; both must be declared before it.
void write_item(std::ostream& os, const SegmentPoint& p) { write_triple(os, p.x, p.y0, p.y1); }
void write_item(std::ostream& os, const ColorTriple& c) { write_triple(os, c.r, c.g, c.b); }

template <class T>
void write_list(std::ostream& os, const std::vector<T>& items) {
  os << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) os << ", ";
    write_item(os, items[i]);
  }
  os << ']';
}

}  // namespace

std::uint8_t to_sample(double v) noexcept {
  // The upper bound is tested before the cast because converting a double that does not fit the
  // target type is undefined behaviour. Infinity also ends here as 255.
  if (v > 255.0) return 255;
  // Written as a positive test so that NaN falls through to 0 instead of reaching the cast.
  if (v > 0.0) return static_cast<std::uint8_t>(v);
  return 0;
}

std::uint64_t to_count(double v) noexcept {
  // 2^64 is exact as a double, while 2^64 - 1 is not and would round up to it. Hence the
  // comparison is >= against the power of two.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (v >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  if (v > 0.0) return static_cast<std::uint64_t>(v);
  return 0;
}

Lut ListedColormap::get_lut(std::size_t /*n*/) const {
  Lut table = QV_MAKE_ZEROED(RgbColor, lut.size());
  for (std::size_t i = 0; i < lut.size(); ++i) {
    const ColorTriple& c = lut[i];
    // For example 0.5 gives 128, and 0.999 gives 255.744, which saturates to 255.
    table[i] = {to_sample(c.r * 256.0), to_sample(c.g * 256.0), to_sample(c.b * 256.0)};
  }
  return table;
}

Lut LinearSegmentedColormap::get_lut(std::size_t n) const { return generate_lut(n); }

Lut LinearSegmentedColormap::generate_lut(std::size_t n) const {
  const std::vector<std::uint8_t> r = interpolate_color(red, n);
  const std::vector<std::uint8_t> g = interpolate_color(green, n);
  const std::vector<std::uint8_t> b = interpolate_color(blue, n);
  // A channel may hold more than n samples when its points go past x = 1.0. The loop below reads
  // just the first n, and this check keeps its indexing in bounds.
  QV_CHECK(r.size() >= n && g.size() >= n && b.size() >= n);
  Lut table = QV_MAKE_ZEROED(RgbColor, n);
  for (std::size_t i = 0; i < n; ++i) table[i] = {r[i], g[i], b[i]};
  return table;
}

std::vector<std::uint8_t> interpolate_color(std::span<const SegmentPoint> colors, std::size_t n) {
  // The arithmetic and its order are fixed so that every build gives the same table bits.
  const double n_f = static_cast<double>(n);
  // For n = 0 this is infinity, so finite x values map to index 0 and the result is empty.
  const double inv = 1.0 / n_f;
  const double scale = n_f - 1.0;

  std::vector<std::uint8_t> samples;
  double prev = 0.0;
  for (std::size_t k = 0; k < colors.size(); ++k) {
    const SegmentPoint& p = colors[k];
    // The index where the segment ending at this point stops, exclusive. With n = 256, x = 0.05
    // gives 12.8 and so 12, and x = 1.0 gives 256. Multiplying by n instead could round
    // differently and shift an index.
    const std::uint64_t end = to_count(p.x / inv);
    const std::size_t len = samples.size();
    // Entries below the first point take its y1; its y0 is never read. With x = 0.0 there are none
    // to fill.
    if (k == 0) {
      common::resize_checked(samples, end, __FILE__, __LINE__);
      const std::uint8_t first = to_sample(p.y1 * scale);
      for (std::uint8_t& s : samples) s = first;
    } else {
      // This also keeps the unsigned subtraction below from wrapping. Equal indices are allowed:
      // the segment is then empty and just prev changes, which makes a step.
      QV_CHECK_MSG(end >= len, "channel x values decrease: point " << k << " at x = " << p.x
                                                                   << " maps to index " << end
                                                                   << ", below " << len);
      const std::uint64_t cnt = end - len;
      // One growth for the whole segment; an impossible size fails here, not halfway through.
      common::resize_checked(samples, end, __FILE__, __LINE__);
      const double cnt_f = static_cast<double>(cnt);
      // Counting from 1 to cnt makes t end at exactly 1, so the last sample of a segment reaches
      // y0, while the first already lies one step past prev.
      for (std::uint64_t i = 1; i <= cnt; ++i) {
        const double t = static_cast<double>(i) / cnt_f;
        const double value = (t * p.y0 + (1.0 - t) * prev) * scale;
        samples[len + static_cast<std::size_t>(i - 1)] = to_sample(value);
      }
    }
    // The next segment leaves from y1, not from the y0 this one arrived at.
    prev = p.y1;
  }

  // Points that stop early leave a tail, filled with the last sample: if the last x is 0.5 and n
  // is 256, entries 128 to 255 repeat entry 127.
  if (samples.size() < n) {
    QV_CHECK_MSG(!samples.empty(), "channel of " << colors.size() << " points yields no sample for "
                                                 << n << " entries");
    const std::uint8_t last = samples.back();
    const std::size_t len = samples.size();
    common::resize_checked(samples, n, __FILE__, __LINE__);
    for (std::size_t i = len; i < n; ++i) samples[i] = last;
  }
  return samples;
}

std::ostream& operator<<(std::ostream& os, const RgbColor& c) {
  // A uint8_t would be streamed as a character, so 65 would print as A; int makes it a number.
  return os << '(' << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ')';
}

std::ostream& operator<<(std::ostream& os, const ListedColormap& cmap) {
  os << "ListedColormap { lut: ";
  write_list(os, cmap.lut);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const LinearSegmentedColormap& cmap) {
  os << "LinearSegmentedColormap { red: ";
  write_list(os, cmap.red);
  os << ", green: ";
  write_list(os, cmap.green);
  os << ", blue: ";
  write_list(os, cmap.blue);
  return os << " }";
}

}  // namespace quorvane::heatmap
