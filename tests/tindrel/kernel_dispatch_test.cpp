// Every implementation of the vectorised passes, each forced, against the plain reference:
// the resize, the grey conversion of every pixel layout, the normalisation, and the whole scan
// with each window kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/image.h"
#include "common/resize.h"
#include "support/forced_kernel.h"
#include "support/random_scan_input.h"
#include "support/reference_scan.h"
#include "support/scan_compare.h"
#include "tindrel/fold_add.h"
#include "tindrel/level_mapping.h"
#include "tindrel/level_rows.h"
#include "tindrel/scan.h"
#include "tindrel/normalise.h"
#include "tindrel/packed_cascade.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

using testing::for_each_usable;

TEST(KernelDispatchTest, ResizeEveryImplementation) {
  std::mt19937 rng(11);
  const struct {
    std::uint32_t w, h, nw, nh;
  } sizes[] = {{1, 1, 7, 5},       {17, 13, 5, 3},      {64, 48, 13, 10},  {64, 48, 131, 105},
               {130, 97, 200, 3},  {101, 3, 7, 2},      {3, 101, 2, 70},   {125, 40, 61, 99},
               {177, 30, 20, 126}, {197, 20, 150, 140}, {256, 200, 51, 40}};
  for_each_usable(common::resize_pass_choice(), [&](std::size_t) {
    for (const auto& s : sizes) {
      const common::GreyImage g = testing::random_grey(rng, s.w, s.h);
      const auto want = reference::resize_catmull_rom(g, s.nw, s.nh);
      const auto got = common::resize_catmull_rom(g, s.nw, s.nh);
      ASSERT_TRUE(std::equal(want.samples().begin(), want.samples().end(), got.samples().begin()))
          << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
      // The same from the 8-bit samples, as the scan reads them on many threads.
      std::vector<std::uint8_t> from_u8(std::size_t{s.nw} * s.nh);
      common::ResizeScratch scratch;
      common::resize_catmull_rom_into(g.samples().data(), s.w, s.h, s.nw, s.nh, from_u8.data(),
                                      scratch);
      ASSERT_TRUE(std::equal(want.samples().begin(), want.samples().end(), from_u8.begin()))
          << "8-bit source, " << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
      // In parts of rows, as threads share a resize, from either source: the same samples.
      common::ResizePlan plan;
      plan.prepare(s.w, s.h, s.nw, s.nh);
      std::vector<float> f(g.samples().begin(), g.samples().end());
      std::vector<std::uint8_t> in_parts(from_u8.size(), 0), in_parts_f(from_u8.size(), 0);
      for (std::uint32_t r0 = 0; r0 < s.nh;) {
        const std::uint32_t r1 = std::min<std::uint32_t>(s.nh, r0 + 1 + rng() % 4);
        common::resize_catmull_rom_rows(plan, g.samples().data(), r0, r1, in_parts.data(), scratch);
        common::resize_catmull_rom_rows(plan, f.data(), r0, r1, in_parts_f.data(), scratch);
        r0 = r1;
      }
      ASSERT_TRUE(std::equal(want.samples().begin(), want.samples().end(), in_parts.begin()))
          << "in parts, " << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
      ASSERT_TRUE(std::equal(want.samples().begin(), want.samples().end(), in_parts_f.begin()))
          << "in parts from floats, " << s.w << "x" << s.h << " to " << s.nw << "x" << s.nh;
    }
  });
}

TEST(KernelDispatchTest, GreyConversionEveryLayoutAndImplementation) {
  std::mt19937 rng(12);
  constexpr std::uint32_t w = 37, h = 5;
  std::vector<std::uint8_t> rgb(3 * w * h);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
  rgb[0] = rgb[1] = rgb[2] = 255;  // the weights sum past 1 here
  const struct {
    common::PixelFormat f;
    int r, g, b;  // channel offsets; -1 for grey
  } layouts[] = {{common::PixelFormat::Rgb, 0, 1, 2},
                 {common::PixelFormat::Bgr, 2, 1, 0},
                 {common::PixelFormat::Rgba, 0, 1, 2},
                 {common::PixelFormat::Bgra, 2, 1, 0},
                 {common::PixelFormat::Grey, -1, -1, -1}};
  for_each_usable(common::grey_conversion_choice(), [&](std::size_t) {
    for (const auto& l : layouts) {
      const unsigned bpp = common::bytes_per_pixel(l.f);
      std::vector<std::uint8_t> frame(bpp * w * h, 77);  // alpha 77: must not matter
      std::vector<std::uint8_t> want(w * h);
      for (std::size_t i = 0; i < w * h; ++i) {
        const std::uint8_t* p = &rgb[3 * i];
        if (l.r < 0) {
          frame[i] = p[1];
          want[i] = common::rec709_luma(p[1], p[1], p[1]);
        } else {
          frame[bpp * i + l.r] = p[0];
          frame[bpp * i + l.g] = p[1];
          frame[bpp * i + l.b] = p[2];
          want[i] = common::rec709_luma(p[0], p[1], p[2]);
        }
      }
      const common::FrameView view{frame.data(), static_cast<std::ptrdiff_t>(bpp * w), w, h, l.f};
      std::vector<std::uint8_t> got(w * h);
      common::grey_rows(view, 0, h, got.data());
      EXPECT_EQ(got, want) << "layout " << static_cast<int>(l.f);
    }
  });
}

TEST(KernelDispatchTest, NormalisationEveryImplementation) {
  std::mt19937 rng(13);
  const struct {
    std::int32_t lo, hi;
  } ranges[] = {{0, 0},
                {0, 255},
                {-12, 500},
                {-20000, 20000},
                {-2147483647 - 1, 2147483647},
                {5, 261},
                {-1000000007, 1250000003}};
  for_each_usable(normalisation_choice(), [&](std::size_t) {
    for (const auto& r : ranges) {
      std::vector<std::int32_t> v(301);
      std::uniform_int_distribution<std::int64_t> d(r.lo, r.hi);
      for (auto& x : v) x = static_cast<std::int32_t>(d(rng));
      v[0] = r.lo;
      v[1] = r.hi;
      // Values at and just below each multiple of the divisor, where a quotient found without
      // dividing is most easily one off.
      const double range_step = static_cast<double>(std::int64_t{r.hi} - r.lo) / 256.0;
      if (range_step > 1.0) {
        const std::int64_t div = static_cast<std::int64_t>(std::ceil(range_step));
        for (std::int64_t k = 0; k <= 256; ++k)
          for (const std::int64_t off : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}}) {
            const std::int64_t x = std::clamp<std::int64_t>(r.lo + k * div + off, r.lo, r.hi);
            v.push_back(static_cast<std::int32_t>(x));
          }
      }
      std::vector<std::uint8_t> got(v.size());
      frame_indices(v.data(), got.data(), v.size(), *std::max_element(v.begin(), v.end()),
                    *std::min_element(v.begin(), v.end()));
      const std::int64_t step_range = std::int64_t{r.hi} - r.lo;
      const double step = static_cast<double>(step_range) / 256.0;
      const std::int64_t divisor = step > 1.0 ? static_cast<std::int64_t>(std::ceil(step)) : 1;
      for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(got[i],
                  std::min<std::int64_t>((v[i] - std::int64_t{r.lo}) / divisor, 255))
            << "range " << r.lo << " … " << r.hi << ", value " << v[i];
    }
  });
}

// Every copy of the lane blocks' column values against the sum written out, from every
// starting column, over lengths around the vector width and wrapping sums.
TEST(KernelDispatchTest, LaneValuesEveryImplementation) {
  std::mt19937 rng(15);
  constexpr std::size_t kBlocks = 60;
  std::vector<std::uint32_t> row(kBlocks * kLanes);
  for (auto& v : row) v = testing::R(rng);
  for_each_usable(lane_values_choice(), [&](std::size_t) {
    for (std::size_t c0 = kLanes - 1; c0 < 20; ++c0)
      for (std::size_t n = 0; c0 + n <= kBlocks && n <= 40; ++n) {
        std::vector<std::uint32_t> got(n + 1, 12345);
        lane_values(row.data(), c0, n, got.data());
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t want = 0;
          for (std::size_t l = 0; l < kLanes; ++l) want += row[(c0 + i - l) * kLanes + l];
          ASSERT_EQ(got[i], want) << "from column " << c0 << ", " << n << " columns, at " << i;
        }
        ASSERT_EQ(got[n], 12345u) << "wrote past " << n << " columns";
      }
  });
}

// The same for wide blocks: sixteen 16-bit cells each, widened with their signs (the extremes
// included) before the wrapping sum.
TEST(KernelDispatchTest, WideLaneValuesEveryImplementation) {
  std::mt19937 rng(16);
  constexpr std::size_t kBlocks = 90;
  std::vector<std::int16_t> cells(kBlocks * kWideLanes);
  for (auto& v : cells) {
    const std::uint32_t kind = testing::R(rng) % 6;
    v = static_cast<std::int16_t>(kind == 0 ? 32767 : kind == 1 ? -32768 : testing::R(rng));
  }
  std::vector<std::uint32_t> row(cells.size() / 2);
  std::memcpy(row.data(), cells.data(), cells.size() * sizeof(std::int16_t));
  for_each_usable(wide_lane_values_choice(), [&](std::size_t) {
    for (std::size_t c0 = kWideLanes - 1; c0 < 40; ++c0)
      for (std::size_t n = 0; c0 + n <= kBlocks && n <= 50; ++n) {
        std::vector<std::uint32_t> got(n + 1, 12345);
        wide_lane_values(row.data(), c0, n, got.data());
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t want = 0;
          for (std::size_t l = 0; l < kWideLanes; ++l)
            want += static_cast<std::uint32_t>(std::int32_t{cells[(c0 + i - l) * kWideLanes + l]});
          ASSERT_EQ(got[i], want) << "from column " << c0 << ", " << n << " columns, at " << i;
        }
        ASSERT_EQ(got[n], 12345u) << "wrote past " << n << " columns";
      }
  });
}

// Every copy of the fold's adds into the frame's difference values against the plain loop: a
// level's values at the first frame column of each of its columns, for scales around and above
// 1 (below 1 several columns share a frame column and the table is not usable), from every
// kind of start and end; the cells between and around stay as they were.
TEST(KernelDispatchTest, FoldAddEveryImplementation) {
  std::mt19937 rng(17);
  int usable = 0;
  for_each_usable(fold_add_choice(), [&](std::size_t) {
    for (const double scale : {0.7, 1.0, 1.0000001, 1.2, 1.44, 2.5, 3.999, 7.3, 17.0, 40.0}) {
      const std::uint32_t frame_w = 20 + testing::R(rng) % 300;
      const auto level_w = static_cast<std::uint32_t>(frame_w / scale) + 1;
      std::vector<std::uint32_t> first_col;
      const std::uint32_t cols = first_frame_indices(frame_w, level_w, scale, first_col);
      FoldColumns columns;
      columns.build(first_col.data(), cols, frame_w);
      usable += columns.usable;
      for (int round = 0; round < 40 && cols > 0; ++round) {
        const std::uint32_t c0 = testing::R(rng) % cols;
        const std::uint32_t c1 = c0 + 1 + testing::R(rng) % (cols - c0);
        std::vector<std::uint32_t> src(c1 - c0);
        for (auto& v : src) v = testing::R(rng);
        std::vector<std::uint32_t> got(frame_w), want(frame_w);
        for (std::uint32_t x = 0; x < frame_w; ++x) got[x] = want[x] = testing::R(rng);
        for (std::uint32_t c = c0; c < c1; ++c) want[first_col[c]] += src[c - c0];
        fold_add(got.data(), src.data(), first_col.data(), columns, c0, c1);
        ASSERT_EQ(got, want) << "scale " << scale << ", frame " << frame_w << ", columns " << c0
                             << " … " << c1;
      }
    }
  });
  EXPECT_GT(usable, 0);
}

// The integral image of a part of a grey image, every copy against the sums written out: widths
// around the vector's 16 samples, rows padded with zeros to the stride.
TEST(KernelDispatchTest, IntegralRowsEveryImplementation) {
  std::mt19937 rng(23);
  for_each_usable(integral_rows_choice(), [&](std::size_t) {
    for (const std::uint32_t w : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 88u, 100u}) {
      const std::uint32_t h = 1 + testing::R(rng) % 9, src_stride = w + testing::R(rng) % 5;
      const std::size_t stride = w + testing::R(rng) % 20;
      std::vector<std::uint8_t> src(std::size_t{src_stride} * h);
      for (auto& v : src) v = static_cast<std::uint8_t>(testing::R(rng));
      std::vector<std::uint32_t> got(stride * h, 7u), want(stride * h, 0u);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          for (std::uint32_t yy = 0; yy <= y; ++yy)
            for (std::uint32_t xx = 0; xx <= x; ++xx)
              want[y * stride + x] += src[std::size_t{yy} * src_stride + xx];
      integral_rows(src.data(), src_stride, w, h, got.data(), stride);
      ASSERT_EQ(got, want) << w << " x " << h << ", stride " << stride;
    }
  });
}

// A level row spread over the frame columns (alone, and as the difference of two rows), and a
// row copied with its extremes: every copy against the loops written out.
TEST(KernelDispatchTest, LevelRowsEveryImplementation) {
  std::mt19937 rng(19);
  int usable = 0;
  for_each_usable(spread_row_choice(), [&](std::size_t) {
    for (const double scale : {0.7, 1.0, 1.0000001, 1.2, 1.44, 2.5, 7.3, 15.9, 17.0, 40.0}) {
      for (int round = 0; round < 12; ++round) {
        const std::uint32_t frame_w = 1 + testing::R(rng) % 300;
        const auto level_w = static_cast<std::uint32_t>(frame_w / scale) + 1;
        std::vector<std::uint32_t> first_col;
        const std::uint32_t cols = first_frame_indices(frame_w, level_w, scale, first_col);
        SpreadColumns columns;
        columns.build(first_col.data(), cols, frame_w);
        usable += columns.usable;
        std::vector<std::uint32_t> now(cols), before(cols), got(frame_w), want(frame_w);
        for (auto& v : now) v = testing::R(rng);
        for (auto& v : before) v = testing::R(rng);
        for (const bool difference : {false, true}) {
          for (std::uint32_t x = 0; x < frame_w; ++x) got[x] = want[x] = testing::R(rng);
          for (std::uint32_t x = 0; x < frame_w; ++x) {
            std::uint32_t c = 0;
            while (c + 1 < cols && first_col[c + 1] <= x) ++c;
            want[x] += now[c] - (difference ? before[c] : 0u);
          }
          spread_row(got.data(), now.data(), difference ? before.data() : nullptr,
                     first_col.data(), columns, cols, frame_w);
          ASSERT_EQ(got, want) << "scale " << scale << ", frame " << frame_w << ", difference "
                               << difference;
        }
      }
    }
  });
  EXPECT_GT(usable, 0);
  for_each_usable(copy_row_choice(), [&](std::size_t) {
    for (std::size_t n = 0; n < 70; ++n) {
      std::vector<std::uint32_t> row(n), got(n + 1, 7u);
      for (auto& v : row) v = testing::R(rng) >> (testing::R(rng) % 32);
      for (const bool extremes : {false, true}) {
        std::int32_t hi = n % 3 == 0 ? std::numeric_limits<std::int32_t>::min() : -5;
        std::int32_t lo = n % 3 == 0 ? std::numeric_limits<std::int32_t>::max() : 5;
        std::int32_t want_hi = hi, want_lo = lo;
        if (extremes)
          for (const std::uint32_t v : row) {
            want_hi = std::max(want_hi, static_cast<std::int32_t>(v));
            want_lo = std::min(want_lo, static_cast<std::int32_t>(v));
          }
        copy_row(got.data(), row.data(), n, extremes, hi, lo);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), got.begin())) << n;
        ASSERT_EQ(got[n], 7u) << "written past the row, " << n;
        ASSERT_EQ(hi, want_hi) << n;
        ASSERT_EQ(lo, want_lo) << n;
      }
    }
  });
}

// A row's 2-D running sums, and a row with a carry added and its extremes: every copy against
// the loops written out, lengths around the vectors' 16 cells.
TEST(KernelDispatchTest, RowSumsEveryImplementation) {
  std::mt19937 rng(29);
  for_each_usable(sum_row_choice(), [&](std::size_t) {
    for (std::size_t n = 0; n < 70; ++n)
      for (const bool with_above : {false, true}) {
        std::vector<std::uint32_t> row(n + 1, 5u), above(n);
        for (std::size_t x = 0; x < n; ++x) row[x] = testing::R(rng);
        for (auto& v : above) v = testing::R(rng);
        std::vector<std::uint32_t> want = row;
        std::uint32_t run = 0;
        for (std::size_t x = 0; x < n; ++x) {
          run += row[x];
          want[x] = run + (with_above ? above[x] : 0u);
        }
        sum_row(row.data(), with_above ? above.data() : nullptr, n);
        ASSERT_EQ(row, want) << n << ", above " << with_above;
      }
  });
  for_each_usable(add_extremes_choice(), [&](std::size_t) {
    for (std::size_t n = 1; n < 70; ++n)
      for (const bool with_carry : {false, true}) {
        std::vector<std::uint32_t> row(n + 1, 5u), carry(n);
        for (std::size_t x = 0; x < n; ++x) row[x] = testing::R(rng) >> (testing::R(rng) % 32);
        for (auto& v : carry) v = testing::R(rng) >> (testing::R(rng) % 32);
        std::vector<std::uint32_t> want = row;
        std::int32_t hi = -9, lo = 9, want_hi = hi, want_lo = lo;
        for (std::size_t x = 0; x < n; ++x) {
          if (with_carry) want[x] += carry[x];
          want_hi = std::max(want_hi, static_cast<std::int32_t>(want[x]));
          want_lo = std::min(want_lo, static_cast<std::int32_t>(want[x]));
        }
        add_extremes(row.data(), with_carry ? carry.data() : nullptr, n, hi, lo);
        ASSERT_EQ(row, want) << n << ", carry " << with_carry;
        ASSERT_EQ(hi, want_hi) << n;
        ASSERT_EQ(lo, want_lo) << n;
      }
  });
}

// The whole scan with each window kernel forced, on the random cascades of the fast-scan test.
TEST(KernelDispatchTest, ScanWithEveryWindowKernel) {
  auto& kernels = window_kernel_choice();
  std::mt19937 rng(14);
  std::vector<std::pair<HaarClassifier, common::RgbImage>> inputs;
  for (int round = 0; round < 35; ++round) {
    HaarClassifier c = testing::random_cascade(rng, false);
    // The last ten with small weights, whose cells the wide kernels' 16 bits hold.
    if (round >= 25)
      for (auto& stage : c.stages)
        for (auto& weak : stage.weak_classifiers)
          for (auto& rect : weak.feature.rects)
            rect.weight = static_cast<std::int16_t>(rect.weight % 4);
    const std::uint32_t w = 8 + testing::R(rng) % 53, h = 8 + testing::R(rng) % 45;
    inputs.emplace_back(std::move(c), testing::random_rgb(rng, w, h));
  }
  for_each_usable(kernels, [&](std::size_t i) {
    int forced_runs = 0;
    for (const auto& [c, frame] : inputs)
      for (std::uint32_t factor = 1; factor <= 6; ++factor) {
        const testing::Drawn want =
            testing::reference_drawing(c, common::to_grey(frame), factor);
        testing::expect_same_drawing(want, testing::engine_drawing(c, frame, factor), "");
        if (::testing::Test::HasFatalFailure()) return;
        if (!want) continue;
        FlatCascade fc(c);
        forced_runs += std::string(window_kernel_name(fc, window_kernel_lanes(fc))) ==
                       kernels.name(i);
      }
    // Every kernel met cascades it runs (the wide ones those whose cells fit 16 bits).
    EXPECT_GT(forced_runs, 30);
  });
}

// A packed cascade made again for another stride (only its offsets are rewritten) equals one
// made afresh for that stride, byte for byte, strides growing and shrinking.
TEST(KernelDispatchTest, PackedCascadeMadeAgainEqualsAFreshOne) {
  std::mt19937 rng(31);
  int checked = 0;
  for (int round = 0; round < 20; ++round) {
    const HaarClassifier c = testing::random_cascade(rng, false);
    const FlatCascade fc(c);
    if (!PackedCascade::packs(fc) || fc.weak.empty()) continue;
    PackedCascade kept;
    for (const std::size_t stride : {std::size_t{25}, std::size_t{531}, std::size_t{100},
                                     std::size_t{25}, std::size_t{1921}}) {
      kept.build(fc, stride);
      PackedCascade fresh;
      fresh.build(fc, stride);
      ASSERT_EQ(kept.weak.size(), fresh.weak.size());
      EXPECT_EQ(kept.stride, fresh.stride);
      EXPECT_EQ(kept.fits, fresh.fits);
      EXPECT_EQ(std::memcmp(kept.weak.data(), fresh.weak.data(),
                            fresh.weak.size() * sizeof(PackedWeak)),
                0)
          << "round " << round << ", stride " << stride;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

// Unforced, a scan runs the first kernel in the list that this CPU has and that handles the
// cascade: a lane kernel where it can, the one-window portable kernel for a cascade with a
// weak classifier to check or a frame over one lane.
TEST(KernelDispatchTest, UnforcedPickIsFirstUsableKernelThatHandlesTheCascade) {
  auto& kernels = window_kernel_choice();
  const auto cascade = [](std::uint8_t size, HaarClassifierFeatureRect rect,
                          std::vector<double> leaves) {
    HaarClassifierStageClassifier w;
    w.feature.rects = {rect};
    w.leaf_values = std::move(leaves);
    HaarClassifier c;
    c.width = c.height = size;
    c.stages = {{1, 0.5, {w}}};
    return c;
  };
  const HaarClassifier fits = cascade(2, {0, 0, 1, 1, 1}, {0.0, 1.0});
  const HaarClassifier past_window = cascade(2, {0, 0, 3, 1, 1}, {0.0, 1.0});
  const HaarClassifier one_leaf = cascade(2, {0, 0, 1, 1, 1}, {1.0});
  // A feature value can pass 32 bits: only the double kernels.
  const HaarClassifier wide = cascade(200, {0, 0, 200, 200, 30000}, {0.0, 1.0});
  const std::string first = kernels.name(kernels.index());
  EXPECT_EQ(window_kernel_name(FlatCascade(fits), kAnyLanes), first);
  EXPECT_EQ(window_kernel_name(FlatCascade(fits), 1), std::string("portable"));
  EXPECT_EQ(window_kernel_name(FlatCascade(past_window), kLanes), std::string("portable"));
  EXPECT_EQ(window_kernel_name(FlatCascade(one_leaf), kLanes), std::string("portable"));
  const std::string wide_kernel = window_kernel_name(FlatCascade(wide), kLanes);
  EXPECT_NE(wide_kernel.find("double"), std::string::npos) << wide_kernel;
}

}  // namespace
}  // namespace quorvane::tindrel
