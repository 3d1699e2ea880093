// Runs the detector scan on one PNG and prints its boxes, one "x y width height" line each;
// optionally writes the detector view and the depth view. Used by the agreement script, the
// pictures in docs/ and the tests that compare with OpenCV.
//   detector_dump CASCADE IMAGE [--scale S] [--min-size N] [--group N] [--stages A-B]
//                 [--view OUT.png] [--depth OUT.png]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/png_writer.h"
#include "heatmap/heatmap.h"
#include "png_read.h"
#include "tindrel/detector_scan.h"
#include "tindrel/group_rectangles.h"
#include "tindrel/scan.h"
#include "tindrel/normalise.h"

using namespace quorvane;

namespace {

// Outlines `b` in white, two pixels wide, over an RGB picture.
void draw_box(std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
              const tindrel::Box& b) {
  auto put = [&](std::int64_t x, std::int64_t y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3];
    p[0] = p[1] = p[2] = 255;
  };
  for (int t = 0; t < 2; ++t) {
    for (std::int64_t x = b.x; x < b.x + b.width; ++x) {
      put(x, b.y + t);
      put(x, b.y + b.height - 1 - t);
    }
    for (std::int64_t y = b.y; y < b.y + b.height; ++y) {
      put(b.x + t, y);
      put(b.x + b.width - 1 - t, y);
    }
  }
}

bool write_view(const std::string& path, const common::GreyImage& grey,
                const std::vector<tindrel::Box>& boxes) {
  const heatmap::Heatmap hm(heatmap::ColorMaps::Plasma);
  common::RgbImage rgb = hm.convert_image(common::ImageValue(common::GreyImage(grey)));
  const std::uint32_t w = rgb.width(), h = rgb.height();
  std::vector<std::uint8_t> px(rgb.samples().begin(), rgb.samples().end());
  for (const auto& b : boxes) draw_box(px, w, h, b);
  return common::write_png_rgb(path, w, h, px);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CASCADE IMAGE [options]\n", argv[0]);
    return 2;
  }
  tindrel::DetectorOptions o;
  int group = -1;
  std::string view, depth;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--scale") o.scale_factor = std::strtod(v.c_str(), nullptr);
    else if (k == "--min-size") o.min_size = static_cast<std::uint32_t>(std::stoul(v));
    else if (k == "--group") group = std::stoi(v);
    else if (k == "--stages") {
      o.stage_first = static_cast<std::uint32_t>(std::stoul(v));
      o.stage_last = static_cast<std::uint32_t>(std::stoul(v.substr(v.find('-') + 1)));
    } else if (k == "--view") view = v;
    else if (k == "--depth") depth = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  o.want_depth = !depth.empty();
  auto loaded = tindrel::HaarClassifier::from_xml(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  std::uint32_t w = 0, h = 0;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> rgb(read_png_rgb(argv[2], &w, &h), &std::free);
  if (!rgb) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const common::FrameView frame{rgb.get(), static_cast<std::ptrdiff_t>(w) * 3, w, h,
                                common::PixelFormat::Rgb};
  common::SerialRunner runner;
  const tindrel::ScanResult r = tindrel::detector_scan(*loaded, frame, o, runner);
  const auto boxes = group >= 0 ? tindrel::group_rectangles(r.detections, group, 0.2) : r.detections;
  for (const auto& b : boxes) std::printf("%d %d %d %d\n", b.x, b.y, b.width, b.height);
  std::fprintf(stderr, "accepted %d rejected %d levels %zu\n", r.counts.accepted,
               r.counts.rejected, r.levels.size());
  const auto grouped = tindrel::group_rectangles(r.detections, 3, 0.2);
  if (!view.empty()) {
    common::GreyImage g(w, h);
    if (!r.drawing.empty())
      tindrel::frame_indices(r.drawing.data(), g.samples().data(), r.drawing.size(),
                             r.drawing.max(), r.drawing.min());
    if (!write_view(view, g, grouped)) return 1;
  }
  if (!depth.empty()) {
    // Stage counts spread over the palette: 0 stages at its start, every stage at its end.
    common::GreyImage g(w, h);
    const std::int32_t stages = static_cast<std::int32_t>(loaded->stages.size());
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        g.set(x, y, static_cast<std::uint8_t>(stages == 0 ? 0 : r.depth.at(y, x) * 255 / stages));
    if (!write_view(depth, g, grouped)) return 1;
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
