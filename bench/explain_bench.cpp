// What explaining costs a context scan, through the public C API.
// BM_OffAgainstEarlierBuild: default options (nothing explained or recorded) against an
// earlier build's library in one process, alternating frame by frame; medians of each:
//   QUORVANE_OLD_LIB=/path/to/old/libquorvane.so build/bench/explain_bench
// BM_ExplainCost: this build with nothing, EXPLAIN (the frame's grey kept) and RECORD_WINDOWS
// (every window evaluated again), alternating; medians of each.
// Both over the portrait with the frontal-face cascade, heatmap and detector mode, 1 thread and
// all cores.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"

namespace {

const char* kCascade = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";

// The context functions of one build, each build in its own symbol namespace.
struct Library {
  void* handle = nullptr;
  decltype(&classifier_new) make = nullptr;
  decltype(&quorvane_context_new) context_new = nullptr;
  decltype(&quorvane_context_set_int) set_int = nullptr;
  decltype(&quorvane_context_scan) scan = nullptr;
  decltype(&quorvane_set_quiet) set_quiet = nullptr;
  decltype(&quorvane_context_free) context_free = nullptr;
  void* classifier = nullptr;
};

template <class F>
void bind(void* handle, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(handle, name));
  if (f == nullptr) {
    std::fprintf(stderr, "the library has no %s\n", name);
    std::exit(1);
  }
}

Library open_library(const char* path) {
  Library l;
  l.handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  bind(l.handle, l.make, "classifier_new");
  bind(l.handle, l.context_new, "quorvane_context_new");
  bind(l.handle, l.set_int, "quorvane_context_set_int");
  bind(l.handle, l.scan, "quorvane_context_scan");
  bind(l.handle, l.set_quiet, "quorvane_set_quiet");
  bind(l.handle, l.context_free, "quorvane_context_free");
  l.set_quiet(true);
  l.classifier = l.make(kCascade);
  if (l.classifier == nullptr) std::exit(1);
  return l;
}

struct Photo {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
  QuorvaneImage image() {
    return {sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, rgb.data(), rgb.size()};
  }
};

Photo& portrait() {
  static Photo p = [] {
    Photo q;
    const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
    std::uint8_t* px = read_png_rgb(path.c_str(), &q.w, &q.h);
    if (px == nullptr) std::exit(1);
    q.rgb.assign(px, px + 3ull * q.w * q.h);
    std::free(px);
    return q;
  }();
  return p;
}

// A context of `lib` in `mode` with `threads`, the other options given as (key, value).
QuorvaneScanContext* context(const Library& lib, int mode, int threads,
                             std::vector<std::pair<int, int>> more = {}) {
  auto* ctx = lib.context_new(static_cast<const HaarClassifier*>(lib.classifier));
  more.insert(more.begin(), {{QUORVANE_OPT_MODE, mode}, {QUORVANE_OPT_THREADS, threads}});
  for (const auto& [key, value] : more)
    if (ctx == nullptr || lib.set_int(ctx, key, value) != 0) std::exit(1);
  return ctx;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Arguments: mode, threads (0: all cores).
void BM_OffAgainstEarlierBuild(benchmark::State& state) {
  const char* old_path = std::getenv("QUORVANE_OLD_LIB");
  if (old_path == nullptr) {
    state.SkipWithError("set QUORVANE_OLD_LIB to the earlier build's libquorvane.so");
    return;
  }
  static Library now = open_library(QUORVANE_THIS_LIB);
  static Library before = open_library(old_path);
  const int mode = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  QuorvaneScanContext* a = context(now, mode, threads);
  QuorvaneScanContext* b = context(before, mode, threads);
  Photo& p = portrait();
  const QuorvaneImage in = p.image();
  std::vector<double> t_new, t_old;
  bool this_first = true;
  for (auto _ : state) {
    // Each goes first every other round: the second of a pair finds the caches the first left.
    for (int k = 0; k < 2; ++k) {
      const bool mine = (k == 0) == this_first;
      const auto t0 = Clock::now();
      if ((mine ? now.scan(a, &in, nullptr) : before.scan(b, &in, nullptr)) != 0) std::exit(1);
      (mine ? t_new : t_old).push_back(ms_since(t0));
    }
    this_first = !this_first;
    state.SetIterationTime((t_new.back() + t_old.back()) / 1000.0);
  }
  now.context_free(a);
  before.context_free(b);
  state.counters["this_ms"] = median(t_new);
  state.counters["earlier_ms"] = median(t_old);
  state.counters["ratio"] = median(t_new) / median(t_old);
  state.SetLabel(mode == QUORVANE_MODE_DETECTOR ? "detector" : "heatmap");
}
BENCHMARK(BM_OffAgainstEarlierBuild)
    ->ArgsProduct({{QUORVANE_MODE_HEATMAP, QUORVANE_MODE_DETECTOR}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_ExplainCost(benchmark::State& state) {
  static Library now = open_library(QUORVANE_THIS_LIB);
  const int mode = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  QuorvaneScanContext* ctx[3] = {context(now, mode, threads),
                                 context(now, mode, threads, {{QUORVANE_OPT_EXPLAIN, 1}}),
                                 context(now, mode, threads, {{QUORVANE_OPT_RECORD_WINDOWS, 1}})};
  Photo& p = portrait();
  const QuorvaneImage in = p.image();
  std::vector<double> t[3];
  for (auto _ : state) {
    double total = 0;
    for (int k = 0; k < 3; ++k) {
      const auto t0 = Clock::now();
      if (now.scan(ctx[k], &in, nullptr) != 0) std::exit(1);
      t[k].push_back(ms_since(t0));
      total += t[k].back();
    }
    state.SetIterationTime(total / 1000.0);
  }
  for (QuorvaneScanContext* c : ctx) now.context_free(c);
  state.counters["off_ms"] = median(t[0]);
  state.counters["explain_ms"] = median(t[1]);
  state.counters["record_ms"] = median(t[2]);
  state.SetLabel(mode == QUORVANE_MODE_DETECTOR ? "detector" : "heatmap");
}
BENCHMARK(BM_ExplainCost)
    ->ArgsProduct({{QUORVANE_MODE_HEATMAP, QUORVANE_MODE_DETECTOR}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
