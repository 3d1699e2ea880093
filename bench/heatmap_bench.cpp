// Cost of building a palette's table and of colouring a VGA frame, beside a plain copy of the
// output's bytes, which is the floor the conversion is measured against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/image.h"
#include "heatmap/heatmap.h"

namespace {

using quorvane::common::GreyImage;
using quorvane::heatmap::ColorMaps;
using quorvane::heatmap::Heatmap;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
constexpr std::size_t kOutputBytes = 3u * kWidth * kHeight;

GreyImage gradient_frame() {
  GreyImage img(kWidth, kHeight);
  std::uint32_t i = 0;
  for (std::uint8_t& s : img.samples()) {
    s = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    ++i;
  }
  return img;
}

void BM_HeatmapPlasmaConstruction(benchmark::State& state) {
  for (auto _ : state) {
    Heatmap h(ColorMaps::Plasma);
    benchmark::DoNotOptimize(h.lut().data());
  }
}
BENCHMARK(BM_HeatmapPlasmaConstruction);

void BM_HeatmapNipySpectralConstruction(benchmark::State& state) {
  for (auto _ : state) {
    Heatmap h(ColorMaps::NipySpectral);
    benchmark::DoNotOptimize(h.lut().data());
  }
}
BENCHMARK(BM_HeatmapNipySpectralConstruction);

void BM_ConvertImage640x480(benchmark::State& state) {
  const Heatmap h(ColorMaps::Plasma);
  const GreyImage frame = gradient_frame();
  for (auto _ : state) {
    // convert_image consumes its input, so each round gets a fresh copy, made off the clock.
    state.PauseTiming();
    GreyImage input = frame;
    state.ResumeTiming();
    auto out = h.convert_image(std::move(input));
    benchmark::DoNotOptimize(out.samples().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_ConvertImage640x480)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOutputSize(benchmark::State& state) {
  const std::vector<std::uint8_t> src(kOutputBytes, 0x5a);
  std::vector<std::uint8_t> dst(kOutputBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kOutputBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_MemcpyOutputSize)->Unit(benchmark::kMicrosecond);

}  // namespace
