// scan_image and scan contexts (both modes, 1 to all threads) of two builds of the library in
// one process, alternating call by call on the same frame; medians of each. Compares this tree
// with an earlier one:
//   QUORVANE_OLD_LIB=/path/to/old/libquorvane.so build/bench/scan_image_versus
// (the new one defaults to this build's library).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"

namespace {

// Times two separately loaded builds of the same library against each other on identical input.
// Both benchmarks get their pair of libraries from one shared loader and skip themselves when no
// earlier build is named. Each iteration calls the new build and then the old one, timing the
// calls separately, so slow drift in machine speed falls on both alike. After the loop the output
// buffers are compared, and the medians and the relative saving become counters.
const char* kCascade = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";
// Indexed directly by benchmark arguments, so the photo range registered below has to stay within
// this array.
const char* kPhotos[] = {"astronaut_640x480.png", "coffee_640x480.png"};

using NewFn = void* (*)(const char*);
using ScanFn = void (*)(void*, std::size_t, std::size_t, const std::uint8_t*, std::uint8_t*,
                        std::size_t, std::size_t, bool);

using ContextNewFn = void* (*)(void*);
using ContextSetFn = int (*)(void*, int, std::int64_t);
using ContextScanFn = int (*)(void*, const QuorvaneImage*, const QuorvaneImage*);
using ContextFreeFn = void (*)(void*);

// One loaded build with its entry points and a classifier made by that same build. The classifier
// and any context made from it must go back only to this build's functions. The context pointers
// stay null when the library doesn't export those symbols.
struct Library {
  void* handle = nullptr;
  ScanFn scan = nullptr;
  void* classifier = nullptr;
  ContextNewFn context_new = nullptr;
  ContextSetFn context_set = nullptr;
  ContextScanFn context_scan = nullptr;
  ContextFreeFn context_free = nullptr;
};

// Each library in its own namespace of symbols, so that both builds' exports coexist.
Library open_library(const char* path) {
  Library l;
  // RTLD_NOW resolves the symbols during loading, so no lazy binding lands inside a timed call.
  l.handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  auto make = reinterpret_cast<NewFn>(dlsym(l.handle, "classifier_new"));
  l.scan = reinterpret_cast<ScanFn>(dlsym(l.handle, "scan_image"));
  l.classifier = make(kCascade);
  if (l.classifier == nullptr || l.scan == nullptr) std::exit(1);
  l.context_new = reinterpret_cast<ContextNewFn>(dlsym(l.handle, "quorvane_context_new"));
  l.context_set = reinterpret_cast<ContextSetFn>(dlsym(l.handle, "quorvane_context_set_int"));
  l.context_scan = reinterpret_cast<ContextScanFn>(dlsym(l.handle, "quorvane_context_scan"));
  l.context_free = reinterpret_cast<ContextFreeFn>(dlsym(l.handle, "quorvane_context_free"));
  return l;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: {1, 2, 3, 10} gives index 2, hence 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The two builds: this one (or QUORVANE_NEW_LIB) and QUORVANE_OLD_LIB; null without the latter.
std::pair<Library*, Library*> libraries() {
  const char* old_path = std::getenv("QUORVANE_OLD_LIB");
  if (old_path == nullptr) return {nullptr, nullptr};
  const char* new_path = std::getenv("QUORVANE_NEW_LIB");
  // Function-local statics load each build once per process; later benchmark runs reuse the same
  // libraries and classifiers, and the paths seen at the first load stay in force.
  static Library now = open_library(new_path != nullptr ? new_path : QUORVANE_THIS_LIB);
  static Library before = open_library(old_path);
  return {&now, &before};
}

void BM_ScanImageNewVsOld(benchmark::State& state) {
  const auto [now_p, before_p] = libraries();
  if (now_p == nullptr) {
    state.SkipWithError("set QUORVANE_OLD_LIB to the earlier build's libquorvane.so");
    return;
  }
  Library& now = *now_p;
  Library& before = *before_p;
  const int photo = static_cast<int>(state.range(0));
  const auto factor = static_cast<std::size_t>(state.range(1));
  std::uint32_t w = 0, h = 0;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + kPhotos[photo];
  std::uint8_t* rgb = read_png_rgb(path.c_str(), &w, &h);
  if (rgb == nullptr) std::exit(1);
  // The 3ull factor widens the product before the 32-bit dimensions are multiplied.
  const std::size_t n = 3ull * w * h;
  std::vector<std::uint8_t> a(n), b(n);
  std::vector<double> t_new, t_old;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    now.scan(now.classifier, w, h, rgb, a.data(), n, factor, false);
    const auto t1 = clock::now();
    before.scan(before.classifier, w, h, rgb, b.data(), n, factor, false);
    const auto t2 = clock::now();
    t_new.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_old.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Manual time is in seconds and spans both calls, so the benchmark's own time column shows the
    // pair; the per-build figures are in the counters.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  std::free(rgb);
  // Compares what the last iteration left in the buffers, outside the timed region.
  if (a != b) state.SkipWithError("the two builds gave different bytes");
  const double x = median(t_new), y = median(t_old);
  state.counters["new_ms"] = x;
  state.counters["old_ms"] = y;
  // Fraction of the old time saved: 8 ms against 10 ms gives 0.2, and a slower new build gives a
  // negative value. The guard avoids dividing by zero when there are no samples.
  state.counters["saved"] = y > 0 ? 1.0 - x / y : 0.0;
  state.SetLabel(kPhotos[photo]);
}
BENCHMARK(BM_ScanImageNewVsOld)
    ->ArgsProduct({{0, 1}, {4, 8, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Args: mode (QUORVANE_MODE_*), threads (0 = one per core), frame (0 the portrait, 1 the
// portrait enlarged to 1920 × 1080 by repeating pixels), min_face_factor.
void BM_ContextNewVsOld(benchmark::State& state) {
  const auto [now_p, before_p] = libraries();
  if (now_p == nullptr) {
    state.SkipWithError("set QUORVANE_OLD_LIB to the earlier build's libquorvane.so");
    return;
  }
  // Index 0 is the new build and 1 the old one, here and in the out, ctx and t arrays.
  Library* libs[2] = {now_p, before_p};
  if (libs[1]->context_new == nullptr) {
    state.SkipWithError("the earlier build has no scan contexts");
    return;
  }
  std::uint32_t w = 0, h = 0;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + kPhotos[0];
  std::uint8_t* photo = read_png_rgb(path.c_str(), &w, &h);
  if (photo == nullptr) std::exit(1);
  std::vector<std::uint8_t> pixels(photo, photo + std::size_t{3} * w * h);
  std::free(photo);
  if (state.range(2) == 1) {
    const std::uint32_t bw = 1920, bh = 1080;
    std::vector<std::uint8_t> big(std::size_t{3} * bw * bh);
    // Integer scaling picks the source pixel: with a 640-wide source, columns 0 to 2 read column 0
    // and column 1919 reads 1919 * 640 / 1920 = 639, so the index never passes the edge.
    for (std::uint32_t y = 0; y < bh; ++y)
      for (std::uint32_t x = 0; x < bw; ++x)
        for (std::size_t c = 0; c < 3; ++c)
          big[(std::size_t{y} * bw + x) * 3 + c] =
              pixels[(std::size_t{y * h / bh} * w + x * w / bw) * 3 + c];
    pixels.swap(big);
    w = bw;
    h = bh;
  }
  // Taken only after the possible swap, which replaces the vector's storage and would leave an
  // earlier pointer dangling.
  std::uint8_t* rgb = pixels.data();
  const std::size_t n = 3ull * w * h;
  std::vector<std::uint8_t> out[2] = {std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
  void* ctx[2];
  // Both contexts get the same options before their first scan, so the build is the only
  // difference between them.
  for (int i = 0; i < 2; ++i) {
    ctx[i] = libs[i]->context_new(libs[i]->classifier);
    libs[i]->context_set(ctx[i], QUORVANE_OPT_MODE, state.range(0));
    libs[i]->context_set(ctx[i], QUORVANE_OPT_THREADS, state.range(1));
    libs[i]->context_set(ctx[i], QUORVANE_OPT_MIN_FACE_FACTOR, state.range(3));
  }
  const QuorvaneImage in{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, rgb, n};
  const auto scan = [&](int i) {
    const QuorvaneImage o{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0,
                          out[i].data(), n};
    // A failed scan ends the process, so no time from a failed call reaches the medians.
    if (libs[i]->context_scan(ctx[i], &in, &o) != 0) std::exit(1);
  };
  scan(0);  // first frames: buffers grow to size, threads start
  scan(1);
  std::vector<double> t[2];
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    scan(0);
    const auto t1 = clock::now();
    scan(1);
    const auto t2 = clock::now();
    t[0].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t[1].push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // The contexts can go before the comparison because the pictures live in this function's own
  // vectors.
  for (int i = 0; i < 2; ++i) libs[i]->context_free(ctx[i]);
  if (out[0] != out[1]) state.SkipWithError("the two builds gave different bytes");
  const double x = median(t[0]), y = median(t[1]);
  state.counters["new_ms"] = x;
  state.counters["old_ms"] = y;
  state.counters["saved"] = y > 0 ? 1.0 - x / y : 0.0;
  state.SetLabel(std::string(state.range(0) == QUORVANE_MODE_DETECTOR ? "detector" : "heatmap") +
                 (state.range(2) == 1 ? ", 1920x1080" : "") + ", factor " +
                 std::to_string(state.range(3)));
}
// Registers 2 modes × 5 thread counts × 4 cases = 40 runs; the enlarged frame is run only with
// factor 4.
void ContextArgs(benchmark::internal::Benchmark* b) {
  for (const int mode : {QUORVANE_MODE_HEATMAP, QUORVANE_MODE_DETECTOR})
    for (const int threads : {1, 2, 4, 8, 0}) {
      for (const int factor : {4, 8, 16}) b->Args({mode, threads, 0, factor});
      b->Args({mode, threads, 1, 4});
    }
}
BENCHMARK(BM_ContextNewVsOld)
    ->Apply(ContextArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
