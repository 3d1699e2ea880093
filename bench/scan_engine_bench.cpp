// The scan engine on one frame over 1, 2, 4, 8 and all threads, alternating with OpenCV's
// detectMultiScale on the same frame and cascade (OpenCV's default threads, and one thread
// against one thread); medians of each. Also 1920 × 1080 (a photo enlarged) at factor 4.
//   build/bench/scan_engine_bench --benchmark_filter=... --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "png_read.h"
#include "tindrel/cascade.h"
#include "tindrel/detector_scan.h"
#include "tindrel/scan_engine.h"
#include "tindrel/window_kernel.h"

namespace {

using namespace quorvane;

const char* kCascade = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";
const char* kPhotos[] = {"astronaut_640x480.png", "coffee_640x480.png"};

struct Frame {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};

// Photo 0 or 1 at 640 × 480, or photo 0 enlarged to 1920 × 1080 (photo 2).
const Frame& frame(int photo) {
  static std::map<int, Frame> cache;
  if (auto it = cache.find(photo); it != cache.end()) return it->second;
  Frame f;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + kPhotos[photo % 2];
  std::uint8_t* p = read_png_rgb(path.c_str(), &f.w, &f.h);
  if (p == nullptr) std::exit(1);
  f.rgb.assign(p, p + 3ull * f.w * f.h);
  std::free(p);
  if (photo == 2) {
    cv::Mat src(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3, f.rgb.data()), big;
    cv::resize(src, big, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    f.w = 1920;
    f.h = 1080;
    f.rgb.assign(big.data, big.data + 3ull * f.w * f.h);
  }
  return cache.emplace(photo, std::move(f)).first->second;
}

const tindrel::HaarClassifier& classifier() {
  static const tindrel::HaarClassifier c = [] {
    auto loaded = tindrel::HaarClassifier::from_xml(kCascade);
    if (!loaded) std::exit(1);
    return std::move(*loaded);
  }();
  return c;
}

cv::CascadeClassifier& peer() {
  static cv::CascadeClassifier p(kCascade);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

unsigned threads_of(std::int64_t arg) {
  return arg == 0 ? common::ThreadPool::hardware_threads() : static_cast<unsigned>(arg);
}

// Args: photo (0, 1; 2 = 1920 × 1080), factor, engine threads (0 = all), OpenCV threads
// (-1 = its default), mode (0 heatmap, 1 detector, 2 detector with painting off).
void BM_EngineVsOpenCV(benchmark::State& state) {
  const int photo = static_cast<int>(state.range(0));
  const auto factor = static_cast<std::uint32_t>(state.range(1));
  const unsigned threads = threads_of(state.range(2));
  const int cv_threads = static_cast<int>(state.range(3));
  const auto mode = state.range(4);
  const Frame& f = frame(photo);
  common::ThreadPool pool(threads);
  tindrel::ScanEngine engine(classifier());
  tindrel::ScanOptions opt;
  opt.min_face_factor = factor;
  if (mode != 0) opt.mode = tindrel::ScanMode::Detector;
  if (mode == 2) {  // a stage range that paints nothing
    opt.stage_first = 1;
    opt.stage_last = 0;
  }
  const common::FrameView view{f.rgb.data(), static_cast<std::ptrdiff_t>(3 * f.w), f.w, f.h,
                               common::PixelFormat::Rgb};
  cv::setNumThreads(cv_threads);
  cv::Mat rgb(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3,
              const_cast<std::uint8_t*>(f.rgb.data()));
  const int min_size = static_cast<int>(f.h / factor);
  std::vector<double> ours, theirs;
  using clock = std::chrono::steady_clock;
  engine.scan(view, opt, pool);  // first frame: buffers grow to size
  for (auto _ : state) {
    const auto t0 = clock::now();
    engine.scan(view, opt, pool);
    const auto t1 = clock::now();
    // OpenCV's time includes its grey conversion, as ours does.
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    std::vector<cv::Rect> faces;
    peer().detectMultiScale(grey, faces, 1.2, 3, 0, cv::Size(min_size, min_size));
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(faces.data());
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  cv::setNumThreads(-1);
  const double a = median(ours), b = median(theirs);
  state.counters["threads"] = threads;
  state.counters["engine_ms"] = a;
  state.counters["opencv_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
  static const char* kModes[] = {"heatmap", "detector", "detections only"};
  state.SetLabel(std::string(photo == 2 ? "1920x1080" : kPhotos[photo]) + ", " + kModes[mode]);
}

void EngineArgs(benchmark::internal::Benchmark* b) {
  for (const int mode : {0, 1, 2}) {
    for (const int photo : {0, 1})
      for (const int factor : {4, 8, 16}) {
        for (const int threads : {1, 2, 4, 8, 0}) b->Args({photo, factor, threads, -1, mode});
        b->Args({photo, factor, 1, 1, mode});
      }
    for (const int threads : {1, 2, 4, 8, 0}) b->Args({2, 4, threads, -1, mode});
    b->Args({2, 4, 1, 1, mode});
  }
}
BENCHMARK(BM_EngineVsOpenCV)
    ->Apply(EngineArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Each implementation of a kernel family this CPU has, forced in turn within every iteration,
// one thread: the median milliseconds of each as a counter. Args: photo, factor, mode (0
// heatmap: the window kernels; 1 detector: the detector's window evaluations; 2 the same with
// painting off).
void BM_ForcedKernels(benchmark::State& state) {
  const int photo = static_cast<int>(state.range(0));
  const Frame& f = frame(photo);
  const bool detector = state.range(2) != 0;
  common::KernelChoice& family = detector ? tindrel::detector_kernel_choice() : tindrel::window_kernel_choice();
  common::SerialRunner serial;
  tindrel::ScanEngine engine(classifier());
  tindrel::ScanOptions opt;
  opt.min_face_factor = static_cast<std::uint32_t>(state.range(1));
  if (detector) opt.mode = tindrel::ScanMode::Detector;
  if (state.range(2) == 2) {  // a stage range that paints nothing
    opt.stage_first = 1;
    opt.stage_last = 0;
  }
  const common::FrameView view{f.rgb.data(), static_cast<std::ptrdiff_t>(3 * f.w), f.w, f.h,
                               common::PixelFormat::Rgb};
  std::vector<std::vector<double>> ms(family.size());
  using clock = std::chrono::steady_clock;
  engine.scan(view, opt, serial);
  for (auto _ : state) {
    for (std::size_t i = 0; i < family.size(); ++i) {
      // The checked kernel is the slow reference of the default scan, not a candidate.
      if (!family.usable(i) || std::string(family.name(i)) == "checked") continue;
      family.force(static_cast<int>(i));
      const auto t0 = clock::now();
      engine.scan(view, opt, serial);
      ms[i].push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
  }
  family.force(-1);
  for (std::size_t i = 0; i < family.size(); ++i)
    if (!ms[i].empty()) state.counters[family.name(i)] = median(ms[i]);
  state.SetLabel(photo == 2 ? "1920x1080" : kPhotos[photo]);
}
BENCHMARK(BM_ForcedKernels)
    ->ArgsProduct({{0, 1}, {4, 8, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
