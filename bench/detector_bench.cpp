// The detector scan beside the default scan on the 640 × 480 portrait, serial, at the same
// min_face_factor (the detector's minimum window is the frame height divided by it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "png_read.h"
#include "tindrel/cascade.h"
#include "tindrel/detector_scan.h"

namespace {

using quorvane::tindrel::HaarClassifier;

const char* kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

struct Frame {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};

const Frame& portrait() {
  static const Frame f = [] {
    Frame fr;
    const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
    std::uint8_t* p = read_png_rgb(path.c_str(), &fr.w, &fr.h);
    if (p == nullptr) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      std::exit(1);
    }
    fr.rgb.assign(p, p + 3ull * fr.w * fr.h);
    std::free(p);
    return fr;
  }();
  return f;
}

const HaarClassifier& model() {
  static const HaarClassifier c = [] {
    auto r = HaarClassifier::from_xml(kCascade);
    if (!r) std::exit(1);
    return std::move(*r);
  }();
  return c;
}

void BM_DefaultScan(benchmark::State& state) {
  const Frame& f = portrait();
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto img = quorvane::common::RgbImage::from_samples(f.w, f.h, std::vector(f.rgb));
    auto out = model().scan_image(std::move(img), nullptr, factor);
    benchmark::DoNotOptimize(out);
  }
}

void BM_DetectorScan(benchmark::State& state) {
  const Frame& f = portrait();
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  const quorvane::common::FrameView view{f.rgb.data(), static_cast<std::ptrdiff_t>(f.w) * 3, f.w,
                                         f.h, quorvane::common::PixelFormat::Rgb};
  quorvane::tindrel::DetectorOptions o;
  o.min_size = f.h / factor;
  quorvane::common::SerialRunner serial;
  std::int64_t windows = 0;
  for (auto _ : state) {
    auto r = quorvane::tindrel::detector_scan(model(), view, o, serial);
    windows = r.counts.accepted + r.counts.rejected;
    benchmark::DoNotOptimize(r);
  }
  state.counters["windows"] = static_cast<double>(windows);
}

BENCHMARK(BM_DefaultScan)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectorScan)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
