// One scan engine scanning one frame again and again, for `perf record`, with the median time
// and a digest of everything the scan gives (drawing, palette indices, counts, detections,
// depth) so that two builds can be compared byte for byte:
//   build/bench/engine_profile PHOTO FACTOR THREADS [REPEAT] [MODE] [SUMS]
// PHOTO 0 or 1 (the portrait or the coffee photo, 640 × 480) or 2 (the portrait enlarged to
// 1920 × 1080 as scan_engine_bench does); THREADS 0 for one per core; MODE 0 heatmap,
// 1 detector, 2 detector and 3 heatmap with the depth view; SUMS 0 the automatic choice of
// where the difference values go, 1 the full array, 2 each level's own. QV_WINDOW_KERNEL=NAME
// (a name from the window kernels' list, e.g. "avx512 int32") forces that heatmap kernel.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "png_read.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_engine.h"
#include "tindrel/window_kernel.h"

namespace {

using namespace quorvane;

std::uint64_t mix(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PHOTO FACTOR THREADS [REPEAT] [MODE]\n", argv[0]);
    return 2;
  }
  const int photo = std::atoi(argv[1]);
  const auto factor = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 50;
  const int mode = argc > 5 ? std::atoi(argv[5]) : 0;
  const int sums = argc > 6 ? std::atoi(argv[6]) : 0;
  // QV_WINDOW_KERNEL=name forces a heatmap window kernel (A/B of kernels in one build).
  if (const char* forced = std::getenv("QV_WINDOW_KERNEL")) {
    auto& kernels = quorvane::tindrel::window_kernel_choice();
    for (std::size_t i = 0; i < kernels.size(); ++i)
      if (std::string(kernels.name(i)) == forced && kernels.usable(i))
        kernels.force(static_cast<int>(i));
  }
  const char* names[] = {"astronaut_640x480.png", "coffee_640x480.png"};
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + names[photo % 2];
  std::uint32_t w = 0, h = 0;
  std::uint8_t* p = read_png_rgb(path.c_str(), &w, &h);
  if (p == nullptr) return 1;
  std::vector<std::uint8_t> rgb(p, p + 3ull * w * h);
  std::free(p);
  if (photo == 2) {
    cv::Mat src(static_cast<int>(h), static_cast<int>(w), CV_8UC3, rgb.data()), big;
    cv::resize(src, big, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    w = 1920;
    h = 1080;
    rgb.assign(big.data, big.data + 3ull * w * h);
  }
  auto c = tindrel::HaarClassifier::from_xml(QUORVANE_OPENCV_CASCADES
                                             "/haarcascades/haarcascade_frontalface_default.xml");
  if (!c) return 1;
  common::ThreadPool pool(threads == 0 ? common::ThreadPool::hardware_threads() : threads);
  tindrel::ScanEngine engine(*c);
  tindrel::ScanOptions opt;
  opt.min_face_factor = factor;
  // 2 and 3: detector and heatmap mode with the depth view.
  if (mode == 1 || mode == 2) opt.mode = tindrel::ScanMode::Detector;
  if (mode >= 2) opt.view = tindrel::View::Depth;
  if (sums == 1) opt.drawing_sums = tindrel::ScanOptions::DrawingSums::FullArray;
  if (sums == 2) opt.drawing_sums = tindrel::ScanOptions::DrawingSums::LevelArrays;
  const common::FrameView view{rgb.data(), static_cast<std::ptrdiff_t>(3 * w), w, h,
                               common::PixelFormat::Rgb};
  std::vector<double> ms;
  for (int i = 0; i <= repeat; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.scan(view, opt, pool);
    const auto t1 = std::chrono::steady_clock::now();
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto& r = engine.result();
  std::uint64_t d = 1469598103934665603ull;
  d = mix(d, r.drawing.data(), r.drawing.size() * sizeof(std::int32_t));
  const auto idx = engine.indices().samples();
  d = mix(d, idx.data(), idx.size());
  d = mix(d, &r.counts.accepted, sizeof r.counts.accepted);
  d = mix(d, &r.counts.rejected, sizeof r.counts.rejected);
  for (const auto& b : r.detections) d = mix(d, &b, sizeof b);
  if (!r.depth.empty()) d = mix(d, r.depth.data(), r.depth.size() * sizeof(std::int32_t));
  std::printf("photo %d factor %u threads %u: median %.3f ms (min %.3f), digest %016llx\n", photo,
              factor, pool.concurrency(), ms.empty() ? 0.0 : ms[ms.size() / 2],
              ms.empty() ? 0.0 : ms.front(), static_cast<unsigned long long>(d));
  return 0;
}
