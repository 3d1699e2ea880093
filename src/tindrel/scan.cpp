// The pieces of the multi-scale window scan that every way of running it shares: window
// geometry, the growth of the window size, the scale as the progress lines write it, and the
// window counts.
#include "tindrel/scan.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/check.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {

// Does the arithmetic that fixes which windows a scan covers. first_window_size gives the starting
// size and next_window_size each one after it; window_geometry turns a size into a scale, a
// shrunken frame and the number of positions in it. Conversions from floating point are bounded
// before the cast, because an out-of-range cast is undefined.
std::uint32_t saturate_u32(double v) noexcept {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

namespace {

// The comparison comes first because the unsigned subtraction would wrap for a smaller frame.
std::uint32_t positions(std::uint32_t resized, std::uint8_t window) noexcept {
  return resized > window ? resized - window : 0;
}

}  // namespace

void add_counts(WindowCounts& counts, const KernelCounts& k) noexcept {
  // Only the low 32 bits of the kernel's count are kept, which leaves the wrapped total unchanged.
  counts.accepted = wrapping_add(counts.accepted, static_cast<std::int32_t>(static_cast<std::uint32_t>(k.accepted)));
  counts.rejected = wrapping_add(counts.rejected, static_cast<std::int32_t>(static_cast<std::uint32_t>(k.rejected)));
}

std::string format_scale(double scale) {
  // The shortest digits of a double in fixed form need fewer than 400 characters, even near the
  // smallest values.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  QV_CHECK(ec == std::errc{});
  std::string s(buf, end);
  // to_chars writes 2.0 as "2"; infinity and NaN get no suffix.
  if (std::isfinite(scale) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

WindowGeometry window_geometry(const HaarClassifier& c, std::uint64_t window_size,
                               std::uint32_t frame_width, std::uint32_t frame_height) {
  WindowGeometry g;
  g.scale = static_cast<double>(window_size - 1) / static_cast<double>(c.width);
  // The added 1 makes the last position count: width 100 at scale 1 gives 101, and a window 24
  // wide then has 77 positions, 0 to 76.
  g.new_width = saturate_u32(static_cast<double>(frame_width) / g.scale + 1.0);
  g.new_height = saturate_u32(static_cast<double>(frame_height) / g.scale + 1.0);
  g.x_range = positions(g.new_width, c.width);
  g.y_range = positions(g.new_height, c.height);
  return g;
}

std::uint64_t next_window_size(std::uint64_t window_size) noexcept {
  // The cast below drops the fraction: 6 grows to 7.2 and becomes 7, while 4 gives 4.8 and stays
  // 4.
  const float grown = static_cast<float>(window_size) * 1.2f;
  if (!(grown < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(grown);
}

std::uint64_t first_window_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t min_face_factor) {
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  const std::uint64_t size = frame_height / min_face_factor;
  const std::uint32_t limit = std::min(frame_width, frame_height);
  // Height 40 with factor 10 gives 4 against a limit of 40 and is refused; a 3 x 3 frame with
  // factor 1 passes, as 3 reaches the limit.
  QV_CHECK_MSG(size >= 5 || size >= limit,
               "the first window size " << size << " (frame height " << frame_height
                                        << " / min_face_factor " << min_face_factor
                                        << ") is below 5: such sizes never grow");
  return size;
}

}  // namespace quorvane::tindrel
