// Time to load a real cascade from its file.
#include <benchmark/benchmark.h>

#include "tindrel/cascade.h"

namespace {

void BM_LoadFrontalFaceDefault(benchmark::State& state) {
  const char* path = QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml";
  for (auto _ : state) {
    auto c = quorvane::tindrel::HaarClassifier::from_xml(path);
    if (!c) state.SkipWithError("cascade did not load");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadFrontalFaceDefault)->Unit(benchmark::kMillisecond);

}  // namespace
