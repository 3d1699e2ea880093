// scan_image on real frames, alone and alternating with OpenCV's own detector on the same
// frame and cascade. Counters give the work done, so time per weak-classifier evaluation shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#ifdef QUORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#endif

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "support/reference_scan.h"

namespace {

// Times scan_image through the C API on two photos at several size factors, alone and, when
// QUORVANE_BENCH_OPENCV is defined, in turn with OpenCV's detector within each iteration. Frames,
// the classifier and the work counts sit in function statics, so repeated runs with the same
// arguments reuse them. The work counts come from a separate reference scan that runs after the
// timed loop and so stays out of the measured time.
const char* kCascade = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";
// Indexed directly by the first benchmark argument, so the ArgsProduct lists below must stay
// within this array.
const char* kPhotos[] = {"astronaut_640x480.png", "coffee_640x480.png"};

struct Frame {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};

// Loads each photo once. Inserting into a std::map leaves references to its elements valid, so a
// frame handed out earlier survives the loading of another.
const Frame& frame(int photo) {
  static std::map<int, Frame> cache;
  auto it = cache.find(photo);
  if (it != cache.end()) return it->second;
  Frame f;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + kPhotos[photo];
  std::uint8_t* p = read_png_rgb(path.c_str(), &f.w, &f.h);
  if (p == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  f.rgb.assign(p, p + 3ull * f.w * f.h);
  std::free(p);
  return cache.emplace(photo, std::move(f)).first->second;
}

// Creates the C API handle on first use and keeps it until the process ends; both benchmarks share
// it.
HaarClassifier* classifier() {
  static HaarClassifier* c = [] {
    HaarClassifier* h = classifier_new(kCascade);
    if (h == nullptr) std::exit(1);
    return h;
  }();
  return c;
}

// Work of one scan, from the reference scan (counted once per frame and factor).
const quorvane::reference::ScanStats& stats(int photo, std::uint32_t factor) {
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count; without this cache each call would repeat the reference scan.
  static std::map<std::pair<int, std::uint32_t>, quorvane::reference::ScanStats> cache;
  const auto key = std::make_pair(photo, factor);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  // The reference scan needs the C++ class, not the C API handle that classifier() returns, so the
  // cascade is loaded separately here.
  static const auto model = quorvane::tindrel::HaarClassifier::from_xml(kCascade);
  const Frame& f = frame(photo);
  auto img = quorvane::common::RgbImage::from_samples(f.w, f.h, std::vector(f.rgb));
  quorvane::reference::ScanStats s;
  (void)quorvane::reference::scan_drawing(*model, quorvane::common::to_grey(img), factor, &s);
  return cache.emplace(key, s).first->second;
}

// Call this after the timed loop: the first call for a photo and factor runs the whole reference
// scan. The per_eval value is inverted into seconds / (iterations × evaluations), so 2 million
// evaluations in 10 ms show as 5 ns.
void set_counters(benchmark::State& state, int photo, std::uint32_t factor) {
  const auto& s = stats(photo, factor);
  using benchmark::Counter;
  state.counters["windows"] = static_cast<double>(s.windows);
  state.counters["evaluations"] = static_cast<double>(s.evaluations);
  state.counters["painted"] = static_cast<double>(s.painted);
  // Seconds per evaluation, per iteration: Google Benchmark prints it as a time (ns).
  state.counters["per_eval"] =
      Counter(static_cast<double>(s.evaluations), Counter::kIsIterationInvariantRate |
                                                      Counter::kInvert);
}

void BM_ScanImage(benchmark::State& state) {
  const int photo = static_cast<int>(state.range(0));
  const auto factor = static_cast<std::uint32_t>(state.range(1));
  const Frame& f = frame(photo);
  // The output has as many bytes as the RGB input and is allocated once, which keeps its
  // allocation out of the timing.
  std::vector<std::uint8_t> out(f.rgb.size());
  HaarClassifier* c = classifier();
  for (auto _ : state) {
    scan_image(c, f.w, f.h, f.rgb.data(), out.data(), out.size(), factor, false);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, photo, factor);
  state.SetLabel(kPhotos[photo]);
}
BENCHMARK(BM_ScanImage)
    ->ArgsProduct({{0, 1}, {4, 8, 16, 32}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

#ifdef QUORVANE_BENCH_OPENCV
// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper
// middle value: 1, 2, 3, 4 yields 3. An empty list yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// scan_image and detectMultiScale alternating on the same frame; medians of each.
void BM_RatioToOpenCV(benchmark::State& state) {
  // Holds OpenCV to one thread; the setting applies to the whole process.
  cv::setNumThreads(1);
  const int photo = static_cast<int>(state.range(0));
  const auto factor = static_cast<std::uint32_t>(state.range(1));
  const Frame& f = frame(photo);
  std::vector<std::uint8_t> out(f.rgb.size());
  HaarClassifier* c = classifier();
  static cv::CascadeClassifier peer(kCascade);
  cv::Mat rgb(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3,
              const_cast<std::uint8_t*>(f.rgb.data()));
  cv::Mat grey;
  // Converted once before the loop, so OpenCV's measured time covers detection alone.
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  // The smallest window side, rounded down: 480 / 32 gives 15.
  const int min_size = static_cast<int>(f.h / factor);
  std::vector<double> ours, theirs;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    scan_image(c, f.w, f.h, f.rgb.data(), out.data(), out.size(), factor, false);
    // One reading ends the first measurement and starts the second, so the two parts add up
    // exactly to the iteration's time.
    const auto t1 = clock::now();
    std::vector<cv::Rect> faces;
    peer.detectMultiScale(grey, faces, 1.2, 3, 0, cv::Size(min_size, min_size));
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(faces.data());
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // UseManualTime requires this call in every iteration. It takes seconds, whereas the samples
    // above are in milliseconds.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double a = median(ours), b = median(theirs);
  state.counters["scan_ms"] = a;
  state.counters["opencv_ms"] = b;
  // Below 1 means scan_image was faster: 12 ms against 16 ms gives 0.75. The test avoids dividing
  // by a zero median.
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
  set_counters(state, photo, factor);
  state.SetLabel(kPhotos[photo]);
}
// Each iteration reports both detectors' time together, so the two-second minimum covers the pair.
BENCHMARK(BM_RatioToOpenCV)
    ->ArgsProduct({{0, 1}, {4, 8, 16, 32}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
#endif

}  // namespace
