// scan_image of two builds of the library in one process, alternating call by call on the same
// frame; medians of each. Compares this tree with an earlier one:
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

namespace {

const char* kCascade = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";
const char* kPhotos[] = {"astronaut_640x480.png", "coffee_640x480.png"};

using NewFn = void* (*)(const char*);
using ScanFn = void (*)(void*, std::size_t, std::size_t, const std::uint8_t*, std::uint8_t*,
                        std::size_t, std::size_t, bool);

struct Library {
  void* handle = nullptr;
  ScanFn scan = nullptr;
  void* classifier = nullptr;
};

// Each library in its own namespace of symbols, so that both builds' exports coexist.
Library open_library(const char* path) {
  Library l;
  l.handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  auto make = reinterpret_cast<NewFn>(dlsym(l.handle, "classifier_new"));
  l.scan = reinterpret_cast<ScanFn>(dlsym(l.handle, "scan_image"));
  l.classifier = make(kCascade);
  if (l.classifier == nullptr || l.scan == nullptr) std::exit(1);
  return l;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ScanImageNewVsOld(benchmark::State& state) {
  const char* old_path = std::getenv("QUORVANE_OLD_LIB");
  if (old_path == nullptr) {
    state.SkipWithError("set QUORVANE_OLD_LIB to the earlier build's libquorvane.so");
    return;
  }
  const char* new_path = std::getenv("QUORVANE_NEW_LIB");
  static Library now = open_library(new_path != nullptr ? new_path : QUORVANE_THIS_LIB);
  static Library before = open_library(old_path);
  const int photo = static_cast<int>(state.range(0));
  const auto factor = static_cast<std::size_t>(state.range(1));
  std::uint32_t w = 0, h = 0;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + kPhotos[photo];
  std::uint8_t* rgb = read_png_rgb(path.c_str(), &w, &h);
  if (rgb == nullptr) std::exit(1);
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
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  std::free(rgb);
  if (a != b) state.SkipWithError("the two builds gave different bytes");
  const double x = median(t_new), y = median(t_old);
  state.counters["new_ms"] = x;
  state.counters["old_ms"] = y;
  state.counters["saved"] = y > 0 ? 1.0 - x / y : 0.0;
  state.SetLabel(kPhotos[photo]);
}
BENCHMARK(BM_ScanImageNewVsOld)
    ->ArgsProduct({{0, 1}, {4, 8, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
