// The detector scan beside the default scan on the 640 × 480 portrait, serial, at the same
// min_face_factor (the detector's minimum window is the frame height divided by it); and beside
// OpenCV's detectMultiScale doing the same work (minNeighbors 0), on 1 to all cores. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for medians of
// interleaved runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef QUORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#endif

#include "png_read.h"
#include "tindrel/cascade.h"
#include "tindrel/detector_scan.h"

namespace {

using quorvane::tindrel::HaarClassifier;

// Times three scans of one photo: the default scan, the detector scan (serially and on a chosen
// number of threads) and, when QUORVANE_BENCH_OPENCV is defined, OpenCV's detector. The frame and
// the cascade are each loaded on first use into a function static, and a failed load ends the
// process. The first benchmark argument is the size factor throughout. Results that feed the
// counters are kept outside the timed loop and read once it has ended.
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
    // The 3ull makes the whole product 64-bit; 640 × 480 gives 921600 bytes. The copy lets the
    // reader's malloc buffer be freed at once.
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

// Scanning consumes its image, so each iteration copies the frame first, and that copy is part of
// the measured time.
void BM_DefaultScan(benchmark::State& state) {
  const Frame& f = portrait();
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto img = quorvane::common::RgbImage::from_samples(f.w, f.h, std::vector(f.rgb));
    auto out = model().scan_image(std::move(img), nullptr, factor);
    benchmark::DoNotOptimize(out);
  }
}

// Second argument: 0 paints every stage, 1 paints none (the cost of painting), 2 also keeps
// the depth.
void BM_DetectorScan(benchmark::State& state) {
  const Frame& f = portrait();
  const auto factor = static_cast<std::uint32_t>(state.range(0));
  // The view only points into the static frame, which outlives it. The second field is the row
  // length in bytes, 1920 for 640 pixels.
  const quorvane::common::FrameView view{f.rgb.data(), static_cast<std::ptrdiff_t>(f.w) * 3, f.w,
                                         f.h, quorvane::common::PixelFormat::Rgb};
  quorvane::tindrel::DetectorOptions o;
  // Integer division: a height of 480 gives 120, 60 and 30 for factors 4, 8 and 16.
  o.min_size = f.h / factor;
  if (state.range(1) == 1) {
    // First above last makes the stage range empty, so no stage paints.
    o.stage_first = 1;
    o.stage_last = 0;
  }
  o.want_depth = state.range(1) == 2;
  quorvane::common::SerialRunner serial;
  // Declared outside the loop so that iterations share the same buffers and the evaluation count
  // can still be read afterwards.
  quorvane::tindrel::DetectorBuffers buffers;
  quorvane::tindrel::ScanResult r;
  for (auto _ : state) {
    quorvane::tindrel::detector_scan(model(), view, o, serial, buffers, r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["windows"] = static_cast<double>(r.counts.accepted + r.counts.rejected);
  // The next counter inverts a rate, giving seconds / (iterations × value); scaling the value by
  // 1e-9 turns that into nanoseconds. A million evaluations in 2 ms come out as 0.002 / 0.001 = 2.
  state.counters["evaluations"] = static_cast<double>(buffers.weak_evaluations());
  // Time per evaluated weak classifier, the whole scan included.
  state.counters["ns_per_evaluation"] = benchmark::Counter(
      static_cast<double>(buffers.weak_evaluations()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Tasks on `n` threads started for each batch.
class ThreadRunner final : public quorvane::common::TaskRunner {
 public:
  explicit ThreadRunner(unsigned n) : n_(n) {}
  unsigned concurrency() const noexcept override { return n_; }
  // Workers draw indices from one shared counter until it reaches n, so uneven tasks balance
  // themselves. The call returns only when all tasks have ended.
  void run(std::size_t n, const std::function<void(std::size_t)>& task) override {
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex m;
    auto work = [&] {
      // The try block is the loop body, so a throwing task costs only its own index and the worker
      // goes on. An exception leaving a std::thread would terminate the process.
      for (std::size_t i; (i = next.fetch_add(1)) < n;) try {
          task(i);
        } catch (...) {
          std::lock_guard lock(m);
          if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a worker too; with n_ at 1 no thread is started.
    for (unsigned t = 1; t < n_; ++t) threads.emplace_back(work);
    work();
    // The workers hold references to this function's locals, so all must be joined before it
    // returns or throws. After that, error can be read without the lock.
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
  }

 private:
  unsigned n_;
};

void BM_DetectorThreads(benchmark::State& state) {
  const Frame& f = portrait();
  const quorvane::common::FrameView view{f.rgb.data(), static_cast<std::ptrdiff_t>(f.w) * 3, f.w,
                                         f.h, quorvane::common::PixelFormat::Rgb};
  quorvane::tindrel::DetectorOptions o;
  o.min_size = f.h / static_cast<std::uint32_t>(state.range(0));
  ThreadRunner runner(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    // This overload takes no buffers and returns a new result each time, unlike the call in
    // BM_DetectorScan.
    auto r = quorvane::tindrel::detector_scan(model(), view, o, runner);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_DefaultScan)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectorScan)
    ->ArgsProduct({{4, 8, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
// Wall-clock time is needed here, since CPU time would by default cover the main thread only.
BENCHMARK(BM_DetectorThreads)
    ->ArgsProduct({{4, 8, 16}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef QUORVANE_BENCH_OPENCV
void BM_OpenCvDetect(benchmark::State& state) {
  const Frame& f = portrait();
  static cv::CascadeClassifier c(kCascade);
  // The Mat wraps the frame's bytes without copying, hence the const_cast; cvtColor only reads
  // them.
  cv::Mat rgb(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3,
              const_cast<std::uint8_t*>(f.rgb.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const int min = static_cast<int>(f.h / static_cast<std::uint32_t>(state.range(0)));
  // This setting is process-wide, so each run sets it again from its own argument.
  cv::setNumThreads(static_cast<int>(state.range(1)));
  std::vector<cv::Rect> found;
  for (auto _ : state) {
    // With minNeighbors 0 the raw hits are returned ungrouped. The input is in colour, so OpenCV's
    // own grey conversion falls inside the timing.
    c.detectMultiScale(bgr, found, 1.2, 0, 0, cv::Size(min, min));
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_OpenCvDetect)
    ->ArgsProduct({{4, 8, 16}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
