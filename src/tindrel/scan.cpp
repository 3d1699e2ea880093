// The multi-scale window scan: for every window size the grey frame is resized so that the
// window maps onto the cascade's own window, every position is evaluated, and the rectangles
// of each weak classifier that fires are painted into a drawing of that scale, which is then
// added, enlarged, into the drawing at the frame's resolution.
#include "tindrel/scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/log.h"
#include "common/resize.h"
#include "common/stopwatch.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

std::uint32_t saturate_u32(double v) noexcept {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t positions(std::uint32_t resized, std::uint8_t window) noexcept {
  return resized > window ? resized - window : 0;
}

// Above this many bytes of lane blocks (frames enlarged for very small windows) the scan
// falls back to a plain difference array, 4 bytes a cell instead of 32, and the scalar kernel.
constexpr std::uint64_t kMaxLaneBlockBytes = std::uint64_t{64} << 20;

std::uint32_t lanes_for(std::uint32_t rows, std::size_t stride, Kernel kernel) {
  const std::uint64_t bytes = std::uint64_t{rows} * stride * kLanes * sizeof(std::uint32_t);
  return bytes <= kMaxLaneBlockBytes && kernel != Kernel::PortableOneLane ? kLanes : 1;
}

// The largest resized frame a window size may scan, about 10 bytes a pixel. Small windows of a
// wide cascade enlarge the frame with the square of cascade width / (window size − 1); beyond
// this the call fails instead of asking for many gigabytes, which an overcommitting system
// may grant and then kill the host for. A 1920 × 1080 frame with a 24-pixel cascade stays
// below it down to the smallest window, 5.
constexpr std::uint64_t kMaxResizedPixels = std::uint64_t{1} << 28;

// Zeroed, 32-byte aligned storage for the lane blocks of one window size, reused across sizes.
class LaneBlocks {
 public:
  std::uint32_t* prepare(std::uint32_t rows, std::size_t stride, std::uint32_t lanes) {
    const std::uint64_t n = std::uint64_t{rows} * stride * lanes;
    common::resize_checked(storage_, n + kLanes, __FILE__, __LINE__);
    auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    std::uint32_t* p = storage_.data() + ((32 - addr % 32) % 32) / sizeof(std::uint32_t);
    std::fill_n(p, n, 0u);
    return p;
  }

 private:
  std::vector<std::uint32_t> storage_;
};

// Adds the scale drawing, enlarged by nearest-neighbour lookup, into the full drawing. Rows
// that look up the same scale row share one gathered copy of it.
void enlarge_into(const std::uint32_t* scaled, std::size_t stride, std::uint32_t sw,
                  std::uint32_t sh, Drawing& full, double scale, std::vector<std::uint32_t>& sx,
                  std::vector<std::uint32_t>& gathered) {
  const std::uint32_t w = full.cols(), h = full.rows();
  if (w == 0 || h == 0) return;
  sx.resize(w);
  for (std::uint32_t x = 0; x < w; ++x) sx[x] = saturate_u32(static_cast<double>(x) / scale);
  QV_CHECK_MSG(sx[w - 1] < sw, "column " << sx[w - 1] << " outside a scale drawing of " << sw
                                         << " columns");
  gathered.resize(w);
  std::uint32_t prev = std::numeric_limits<std::uint32_t>::max();
  // The full drawing's signed cells are updated through their unsigned counterparts, which
  // wrap where signed arithmetic would overflow.
  auto* cells = reinterpret_cast<std::uint32_t*>(full.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t sy = saturate_u32(static_cast<double>(y) / scale);
    QV_CHECK_MSG(sy < sh, "row " << sy << " outside a scale drawing of " << sh << " rows");
    if (sy != prev) {
      const std::uint32_t* src = scaled + std::size_t{sy} * stride;
      for (std::uint32_t x = 0; x < w; ++x) gathered[x] = src[sx[x]];
      prev = sy;
    }
    std::uint32_t* dst = cells + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) dst[x] += gathered[x];
  }
}

void add_counts(WindowCounts& counts, const KernelCounts& k) {
  counts.accepted = wrapping_add(counts.accepted, static_cast<std::int32_t>(static_cast<std::uint32_t>(k.accepted)));
  counts.rejected = wrapping_add(counts.rejected, static_cast<std::int32_t>(static_cast<std::uint32_t>(k.rejected)));
}

bool use_simd(Kernel kernel) {
  static const bool available = simd_available();
  return kernel == Kernel::Best && available;
}

}  // namespace

void scan_window(const HaarClassifier& c, const common::Array2D<std::uint32_t>& ii,
                 Drawing& drawing, const WindowGeometry& g, WindowCounts& counts, Kernel kernel) {
  const std::uint32_t w = ii.cols(), h = ii.rows();
  QV_CHECK(drawing.cols() == w && drawing.rows() == h);
  const std::size_t stride = std::size_t{w} + 8;
  auto ii_buf = QV_MAKE_ZEROED(std::uint32_t, std::uint64_t{h} * stride);
  for (std::uint32_t y = 0; y < h; ++y) std::copy_n(ii.row(y).data(), w, ii_buf.data() + y * stride);
  LaneBlocks blocks;
  const std::uint32_t lanes = lanes_for(h, stride, kernel);
  std::uint32_t* diff = blocks.prepare(h, stride, lanes);
  FlatCascade fc(c);
  fc.set_stride(stride);
  KernelCounts k;
  scan_positions(fc, {ii_buf.data(), diff, stride, w, h, g.x_range, g.y_range, lanes}, k,
                 use_simd(kernel));
  add_counts(counts, k);
  auto scaled = QV_MAKE_ZEROED(std::uint32_t, std::uint64_t{h} * w);
  resolve_blocks(diff, stride, lanes, w, h, scaled.data(), w);
  auto* cells = reinterpret_cast<std::uint32_t*>(drawing.data());
  for (std::size_t i = 0; i < scaled.size(); ++i) cells[i] += scaled[i];
}

std::string format_scale(double scale) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  QV_CHECK(ec == std::errc{});
  std::string s(buf, end);
  if (std::isfinite(scale) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

WindowGeometry window_geometry(const HaarClassifier& c, std::uint64_t window_size,
                               std::uint32_t frame_width, std::uint32_t frame_height) {
  WindowGeometry g;
  g.scale = static_cast<double>(window_size - 1) / static_cast<double>(c.width);
  g.new_width = saturate_u32(static_cast<double>(frame_width) / g.scale + 1.0);
  g.new_height = saturate_u32(static_cast<double>(frame_height) / g.scale + 1.0);
  g.x_range = positions(g.new_width, c.width);
  g.y_range = positions(g.new_height, c.height);
  return g;
}

std::uint64_t next_window_size(std::uint64_t window_size) noexcept {
  const float grown = static_cast<float>(window_size) * 1.2f;
  if (!(grown < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(grown);
}

std::uint64_t first_window_size(std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t min_face_factor) {
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  const std::uint64_t size = frame_height / min_face_factor;
  const std::uint32_t limit = std::min(frame_width, frame_height);
  QV_CHECK_MSG(size >= 5 || size >= limit,
               "the first window size " << size << " (frame height " << frame_height
                                        << " / min_face_factor " << min_face_factor
                                        << ") is below 5: such sizes never grow");
  return size;
}

ScanDrawing scan_drawing(const HaarClassifier& c, const common::GreyImage& grey,
                         std::uint32_t min_face_factor, const common::Stopwatch& preprocessing,
                         Kernel kernel) {
  const std::uint32_t w = grey.width();
  const std::uint32_t h = grey.height();
  std::uint64_t window_size = first_window_size(w, h, min_face_factor);
  ScanDrawing out{Drawing(h, w), {}};
  const std::uint64_t limit = std::min(w, h);
  std::int64_t total_ms = 0;
  QV_LOG_INFO(kTargetTindrel, "preprocessing: " << preprocessing.elapsed_ms() << "ms");
  if (window_size >= limit) {
    QV_LOG_INFO(kTargetTindrel, "Looping took: " << total_ms);
    return out;
  }

  // Buffers reused by every window size; the first size needs the most.
  common::CatmullRomResizer resizer(grey);
  common::GreyImage resized;
  std::vector<std::uint32_t> ii, scaled, sx, gathered;
  LaneBlocks blocks;
  FlatCascade fc(c);
  const bool simd = use_simd(kernel);
  while (window_size < limit) {
    const common::Stopwatch loop;
    const WindowGeometry g = window_geometry(c, window_size, w, h);
    QV_CHECK_MSG(std::uint64_t{g.new_width} * g.new_height <= kMaxResizedPixels,
                 "window size " << window_size << " would scan the frame enlarged to "
                                << g.new_width << " x " << g.new_height
                                << " pixels, more than the 2^28 the scan allows");
    resizer.resize(g.new_width, g.new_height, resized);
    const std::size_t stride = std::size_t{g.new_width} + 8;
    const std::uint64_t cells = std::uint64_t{g.new_height} * stride;
    common::resize_checked(ii, cells, __FILE__, __LINE__);
    common::resize_checked(scaled, cells, __FILE__, __LINE__);
    integral_into(resized, ii.data(), stride);
    const std::uint32_t lanes = lanes_for(g.new_height, stride, kernel);
    std::uint32_t* diff = blocks.prepare(g.new_height, stride, lanes);
    QV_LOG_INFO(kTargetTindrel, "Window size: " << window_size << ' ' << format_scale(g.scale)
                                                << " (" << g.new_height << ", " << g.new_width
                                                << ')');
    fc.set_stride(stride);
    KernelCounts k;
    scan_positions(fc, {ii.data(), diff, stride, g.new_width, g.new_height, g.x_range,
                        g.y_range, lanes},
                   k, simd);
    add_counts(out.counts, k);
    resolve_blocks(diff, stride, lanes, g.new_width, g.new_height, scaled.data(), stride);
    enlarge_into(scaled.data(), stride, g.new_width, g.new_height, out.full, g.scale, sx, gathered);
    const std::int64_t ms = loop.elapsed_ms();
    QV_LOG_INFO(kTargetTindrel, "\ttook: " << ms << "ms");
    total_ms += ms;
    window_size = next_window_size(window_size);
  }
  QV_LOG_INFO(kTargetTindrel, "Looping took: " << total_ms);
  return out;
}

Outcome HaarClassifier::scan_image(common::RgbImage frame, const heatmap::Heatmap* heatmap,
                                   std::uint32_t min_face_factor) const {
  const common::Stopwatch preprocessing;
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  const common::GreyImage grey = common::to_grey(frame);
  frame = {};
  const ScanDrawing d = scan_drawing(*this, grey, min_face_factor, preprocessing);
  return finish_scan(d.full, d.counts, heatmap);
}

}  // namespace quorvane::tindrel
