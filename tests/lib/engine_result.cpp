// The scan engine run directly, in a process of its own, for the tests that compare a context
// of the shared library with it: a test process holding both would have two copies of the
// kernel choice and the log sink.
//
// usage: engine_result CASCADE IN.rgb WIDTH HEIGHT OUT [NAME=VALUE | group=MIN,EPS]...
// NAME is a ScanOptions field (min_face_factor, mode, scale_factor, min_size, view,
// stage_first, stage_last, colour_scale, range_lo, range_hi) with the header's numbers for
// the enums. OUT gets, little-endian: width, height (uint32); the palette indices (bytes); the
// drawing (int32); a byte saying whether the depth follows, and the depth (int32); accepted
// and rejected (int32); the level count (uint64) and per level window size (uint64), scale
// (double), resized width and height (uint32), positions (uint64); the detections and then
// each grouping asked for, each as a count (uint64) and x, y, width, height (int32) per box.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/frame_view.h"
#include "common/task_runner.h"
#include "tindrel/cascade.h"
#include "tindrel/group_rectangles.h"
#include "tindrel/scan_engine.h"

namespace {

using namespace quorvane;

template <class T>
void put(std::ofstream& f, const T& v) {
  f.write(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_boxes(std::ofstream& f, const std::vector<tindrel::Box>& boxes) {
  put(f, std::uint64_t{boxes.size()});
  for (const auto& b : boxes) {
    put(f, b.x);
    put(f, b.y);
    put(f, b.width);
    put(f, b.height);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: engine_result CASCADE IN.rgb WIDTH HEIGHT OUT [NAME=VALUE]...\n";
    return 2;
  }
  const auto w = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto h = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::vector<std::uint8_t> rgb(std::size_t{3} * w * h);
  std::ifstream in(argv[2], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) {
    std::cerr << "cannot read " << rgb.size() << " bytes from " << argv[2] << "\n";
    return 1;
  }
  tindrel::ScanOptions o;
  std::vector<std::pair<int, double>> groupings;
  for (int i = 6; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq == std::string::npos ? a.size() : eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    const long long v = std::strtoll(value.c_str(), nullptr, 10);
    if (name == "min_face_factor") o.min_face_factor = static_cast<std::uint32_t>(v);
    else if (name == "mode") o.mode = static_cast<tindrel::ScanMode>(v);
    else if (name == "scale_factor") o.scale_factor = std::strtod(value.c_str(), nullptr);
    else if (name == "min_size") o.min_size = static_cast<std::uint32_t>(v);
    else if (name == "view") o.view = static_cast<tindrel::View>(v);
    else if (name == "stage_first") o.stage_first = static_cast<std::uint32_t>(v);
    else if (name == "stage_last") o.stage_last = static_cast<std::uint32_t>(v);
    else if (name == "colour_scale") o.colour_scale = static_cast<tindrel::ColourScale>(v);
    else if (name == "range_lo") o.range_lo = v;
    else if (name == "range_hi") o.range_hi = v;
    else if (name == "group") {
      const auto comma = value.find(',');
      groupings.push_back({static_cast<int>(v), std::strtod(value.c_str() + comma + 1, nullptr)});
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  auto c = tindrel::HaarClassifier::from_xml(argv[1]);
  if (!c) return 1;
  common::SerialRunner serial;
  tindrel::ScanEngine engine(*c);
  engine.scan({rgb.data(), std::ptrdiff_t{3} * w, w, h, common::PixelFormat::Rgb}, o, serial);
  const tindrel::ScanResult& r = engine.result();

  std::ofstream f(argv[5], std::ios::binary);
  put(f, w);
  put(f, h);
  const auto indices = engine.indices().samples();
  f.write(reinterpret_cast<const char*>(indices.data()), static_cast<std::streamsize>(indices.size()));
  f.write(reinterpret_cast<const char*>(r.drawing.data()),
          static_cast<std::streamsize>(r.drawing.size() * sizeof(std::int32_t)));
  put(f, static_cast<std::uint8_t>(!r.depth.empty()));
  f.write(reinterpret_cast<const char*>(r.depth.data()),
          static_cast<std::streamsize>(r.depth.size() * sizeof(std::int32_t)));
  put(f, r.counts.accepted);
  put(f, r.counts.rejected);
  put(f, std::uint64_t{r.levels.size()});
  for (const auto& l : r.levels) {
    put(f, std::uint64_t{l.window_size});
    put(f, l.scale);
    put(f, l.resized_width);
    put(f, l.resized_height);
    put(f, std::uint64_t{l.positions});
  }
  put_boxes(f, r.detections);
  for (const auto& [min_neighbours, eps] : groupings)
    put_boxes(f, tindrel::group_rectangles(r.detections, min_neighbours, eps));
  return f ? 0 : 1;
}
