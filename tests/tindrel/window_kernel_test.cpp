// Every window kernel, each forced, on the cases where a comparison's direction or its NaN
// handling decides: a feature value equal to its threshold, NaN and infinite thresholds,
// leaves and stage sums.
#include "tindrel/window_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/forced_kernel.h"
#include "support/kernel_run.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/scan.h"

namespace quorvane::tindrel {
namespace {

// Puts each usable window kernel through the same table of edge cases and expects the same counts
// and drawing from all of them. The run helper builds what a kernel needs by hand: integral image,
// flattened cascade and per-lane blocks, which are then resolved into one drawing. The rule under
// test is that a stump fires unless its value is below its threshold, and a stage rejects only if
// its sum is below its own, so a NaN fires or passes. The table states each outcome, and the loop
// works out the painted cells from the weights.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A uniform frame of 10s: every 1 × 1 rectangle sums to 10. 30 columns give 28 positions per
// row for a 2-wide window, so batches of eight lanes come full and partial.
constexpr std::uint32_t kW = 30, kH = 6;

HaarClassifierStageClassifier stump(std::int16_t weight, double threshold, double leaf0,
                                    double leaf1) {
  HaarClassifierStageClassifier w;
  w.feature.rects = {{0, 0, 1, 1, weight}};
  w.threshold = threshold;
  w.leaf_values = {leaf0, leaf1};
  return w;
}

testing::KernelRun run(const HaarClassifier& c) {
  common::GreyImage g(kW, kH);
  for (auto& v : g.samples()) v = 10;
  return testing::run_kernel(c, g, kW - c.width, kH - c.height);
}

TEST(WindowKernelTest, ComparisonEdgesThroughEveryKernel) {
  struct Case {
    const char* name;
    std::vector<HaarClassifierStage> stages;
    bool fires;    // the first weak classifier paints
    bool accepts;  // every window passes
  };
  const auto one = [](HaarClassifierStageClassifier w, double treshold) {
    return std::vector<HaarClassifierStage>{{1, treshold, {std::move(w)}}};
  };
  const std::vector<Case> cases = {
      {"value equal to the threshold fires", one(stump(1, 10.0, 0, 1), 0.5), true, true},
      {"negative value equal to the threshold fires", one(stump(-1, -10.0, 0, 1), 0.5), true, true},
      {"value just below the threshold does not", one(stump(1, 10.000001, 0, 1), 0.5), false,
       false},
      {"value just above fires", one(stump(1, 9.999999, 0, 1), 0.5), true, true},
      {"NaN threshold fires", one(stump(1, kNaN, 0, 1), 0.5), true, true},
      {"+inf threshold never fires", one(stump(1, kInf, 0, 1), 0.5), false, false},
      {"-inf threshold always fires", one(stump(1, -kInf, 0, 1), 0.5), true, true},
      {"NaN leaf: a NaN stage sum does not reject", one(stump(1, 0.0, 0, kNaN), 0.5), true, true},
      {"-inf leaf rejects", one(stump(1, 0.0, 0, -kInf), 0.5), true, false},
      {"+inf sum against a +inf stage threshold passes", one(stump(1, 0.0, 0, kInf), kInf), true,
       true},
      {"-inf sum against a -inf stage threshold passes", one(stump(1, 0.0, 0, -kInf), -kInf), true,
       true},
      {"a NaN stage threshold never rejects", one(stump(1, 1e9, -5, 1), kNaN), false, true},
      {"a finite sum against a +inf stage threshold rejects", one(stump(1, 0.0, 0, 1e300), kInf),
       true, false},
      {"+inf plus -inf leaves give a NaN sum, which passes",
       {{1, 0.5, {stump(1, 0.0, 0, kInf), stump(1, 0.0, 0, -kInf)}}},
       true,
       true},
      {"equal value fires in a later stage too",
       {{1, 0.5, {stump(1, 0.0, 0, 1)}}, {1, 0.5, {stump(2, 20.0, 0, 1)}}},
       true,
       true},
  };
  auto& kernels = window_kernel_choice();
  const int ran = testing::for_each_usable(kernels, [&](std::size_t i) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HaarClassifier h;
      h.width = 2;
      h.height = 2;
      h.stages = c.stages;
      const testing::KernelRun r = run(h);
      ASSERT_EQ(r.kernel, kernels.name(i));
      const std::uint64_t positions = (kW - 2) * (kH - 2);
      EXPECT_EQ(r.counts.accepted, c.accepts ? positions : 0);
      EXPECT_EQ(r.counts.rejected, c.accepts ? 0 : positions);
      // Each position paints its window's top-left cell once per firing stage it runs.
      std::uint32_t per_cell = 0;
      bool first_fires = false;
      for (const auto& s : h.stages) {
        for (const auto& w : s.weak_classifiers) {
          const auto weight = w.feature.rects[0].weight;
          const bool fires = 10.0 * weight >= w.threshold || std::isnan(w.threshold);
          if (&w == &h.stages[0].weak_classifiers[0]) first_fires = fires;
          if (fires) per_cell += static_cast<std::uint32_t>(weight);
        }
        if (!c.accepts) break;  // every case that rejects does so in its only stage
      }
      EXPECT_EQ(first_fires, c.fires);
      for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x)
          ASSERT_EQ(static_cast<std::uint32_t>(r.drawing.at(y, x)),
                    x < kW - 2 && y < kH - 2 ? per_cell : 0u)
              << "cell (" << x << ", " << y << ")";
    }
  });
  EXPECT_GE(ran, 4);
}

// The wide kernels' blocks hold 16-bit cells. Stumps painting an 8 × 1 rectangle at the
// window's corner, always firing, put every stump's weight into the top row's cells of every
// other block (each from its own window): weights summing to 32767 run through the wide
// kernels; a cascade whose cells could reach 32768 does not, and every kernel draws it right.
TEST(WindowKernelTest, WideCellsUpToTheirSixteenBits) {
  const struct {
    std::vector<std::int16_t> weights;
    bool wide;  // whether a wide kernel may run it
  } cases[] = {{{32767}, true}, {{16383, 16383, 1}, true}, {{16384, 16384}, false},
               {{-16384, -16384, -1}, false}};
  constexpr std::uint32_t kWide = 70, kHigh = 4, kRange = kWide - 8;
  common::GreyImage g(kWide, kHigh);
  for (auto& v : g.samples()) v = 10;
  auto& kernels = window_kernel_choice();
  testing::for_each_usable(kernels, [&](std::size_t i) {
    const bool wide_kernel = std::string(kernels.name(i)).find("16") != std::string::npos;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.weights));
      HaarClassifier h;
      h.width = 8;
      h.height = 2;
      h.stages = {{1, 0.5, {}}};
      std::int32_t total = 0;
      for (const std::int16_t w : c.weights) {
        HaarClassifierStageClassifier stump;
        stump.feature.rects = {{0, 0, 8, 1, w}};
        stump.threshold = -kInf;
        stump.leaf_values = {0.0, 1.0};
        h.stages[0].weak_classifiers.push_back(stump);
        total += w;
      }
      const testing::KernelRun r = testing::run_kernel(h, g, kRange, kHigh - 2);
      if (wide_kernel) {
        EXPECT_EQ(r.kernel == kernels.name(i), c.wide) << r.kernel;
      }
      for (std::uint32_t y = 0; y < kHigh; ++y)
        for (std::uint32_t x = 0; x < kWide; ++x) {
          // The windows whose rectangle covers (x, y): columns x − 7 … x, rows y.
          const std::uint32_t lo = x >= 7 ? x - 7 : 0, hi = std::min(x, kRange - 1);
          const std::int32_t covers =
              y < kHigh - 2 && lo <= hi ? static_cast<std::int32_t>(hi - lo + 1) : 0;
          ASSERT_EQ(r.drawing.at(y, x), total * covers) << "cell (" << x << ", " << y << ")";
        }
    }
  });
}

}  // namespace
}  // namespace quorvane::tindrel
