// The options a context takes by key reach the scan: for each set of options the context's
// picture, drawing, depth, counts and levels are those of the scan engine run directly with
// the same options on the same frame.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/frame_view.h"
#include "common/task_runner.h"
#include "png_read.h"
#include "quorvane/quorvane.h"
#include "tindrel/cascade.h"
#include "tindrel/group_rectangles.h"
#include "tindrel/scan_engine.h"
#include "support/peers.h"

namespace {

using quorvane::tindrel::ColourScale;
using quorvane::tindrel::ScanOptions;
using quorvane::tindrel::View;

const std::string kFace =
    std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/haarcascade_frontalface_default.xml";

constexpr std::uint32_t kW = 131, kH = 97;

std::vector<std::uint8_t> make_frame() {
  std::vector<std::uint8_t> f(std::size_t{3} * kW * kH);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[3 * (std::size_t{y} * kW + x)];
      p[0] = static_cast<std::uint8_t>((x * 7 + y * 3) ^ (x * y >> 4));
      p[1] = static_cast<std::uint8_t>(((x / 9 + y / 7) & 1) * 170 + x);
      p[2] = static_cast<std::uint8_t>(x * y + 41);
    }
  return f;
}

struct OptionCase {
  const char* name;
  std::vector<std::pair<int, std::int64_t>> set;  // applied to the context, in order
  ScanOptions engine;                             // the same for the engine
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

std::vector<OptionCase> option_cases() {
  std::vector<OptionCase> cases;
  cases.push_back({"defaults", {}, {}});
  ScanOptions o;
  o.view = View::Depth;
  cases.push_back({"depth_view", {{QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}}, o});
  o = {};
  o.stage_first = 1;
  o.stage_last = 3;
  cases.push_back(
      {"stages_1_to_3", {{QUORVANE_OPT_STAGE_LAST, 3}, {QUORVANE_OPT_STAGE_FIRST, 1}}, o});
  o = {};
  o.stage_first = 2;
  o.view = View::Depth;
  cases.push_back({"stages_from_2_depth",
                   {{QUORVANE_OPT_STAGE_FIRST, 2}, {QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}},
                   o});
  o = {};
  o.colour_scale = ColourScale::Fixed;
  o.range_lo = -50;
  o.range_hi = 400;
  // HI first would be the natural order; LO first passes through an empty range on the way.
  cases.push_back({"fixed_range",
                   {{QUORVANE_OPT_RANGE_LO, 300},
                    {QUORVANE_OPT_RANGE_HI, 400},
                    {QUORVANE_OPT_RANGE_LO, -50},
                    {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED}},
                   o});
  o = {};
  o.colour_scale = ColourScale::ZeroCentre;
  o.min_face_factor = 3;
  cases.push_back(
      {"zero_centre_factor_3",
       {{QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_ZERO_CENTRE}, {QUORVANE_OPT_MIN_FACE_FACTOR, 3}},
       o});
  return cases;
}

struct HandleFree {
  void operator()(HaarClassifier* h) const { quorvane_classifier_free(h); }
};
struct ContextFree {
  void operator()(QuorvaneScanContext* c) const { quorvane_context_free(c); }
};

class ContextOptionsTest : public ::testing::TestWithParam<OptionCase> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFace)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    ::testing::internal::CaptureStdout();
    handle_.reset(classifier_new(kFace.c_str()));
    auto loaded = quorvane::tindrel::HaarClassifier::from_xml(kFace);
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(loaded.has_value());
    model_.emplace(std::move(*loaded));
  }
  std::unique_ptr<HaarClassifier, HandleFree> handle_;
  std::optional<quorvane::tindrel::HaarClassifier> model_;
};

TEST_P(ContextOptionsTest, ContextScansAsTheEngineWithTheSameOptions) {
  const OptionCase& c = GetParam();
  std::vector<std::uint8_t> frame = make_frame();
  quorvane::common::SerialRunner serial;
  quorvane::tindrel::ScanEngine engine(*model_);
  engine.scan({frame.data(), std::ptrdiff_t{3} * kW, kW, kH, quorvane::common::PixelFormat::Rgb},
              c.engine, serial);

  std::unique_ptr<QuorvaneScanContext, ContextFree> ctx(quorvane_context_new(handle_.get()));
  ASSERT_NE(ctx, nullptr);
  for (const auto& [key, value] : c.set)
    ASSERT_EQ(quorvane_context_set_int(ctx.get(), key, value), 0) << quorvane_last_error();
  // The binary palette's entry i is (i, i, i): the picture shows the palette indices.
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_PALETTE, QUORVANE_PALETTE_BINARY), 0);
  for (const std::int64_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, threads), 0);
    std::vector<std::uint8_t> out(std::size_t{4} * kW * kH);
    QuorvaneImage in{sizeof(QuorvaneImage), kW,          kH, QUORVANE_FORMAT_RGB, 0, 0, 0,
                     frame.data(),          frame.size()};
    QuorvaneImage pic{
        sizeof(QuorvaneImage), kW, kH, QUORVANE_FORMAT_RGBA, 0, 0, 0, out.data(), out.size()};
    ASSERT_EQ(quorvane_context_scan(ctx.get(), &in, &pic), 0) << quorvane_last_error();

    const auto indices = engine.indices().samples();
    std::size_t differ = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) differ += out[4 * i] != indices[i];
    EXPECT_EQ(differ, 0u) << "pixels unlike the engine's palette indices";

    const auto& want = engine.result();
    std::uint32_t w = 0, h = 0;
    const std::int32_t* drawing = quorvane_context_drawing(ctx.get(), &w, &h);
    ASSERT_NE(drawing, nullptr);
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    EXPECT_EQ(std::memcmp(drawing, want.drawing.data(), want.drawing.size() * 4), 0);
    const std::int32_t* depth = quorvane_context_depth(ctx.get(), &w, &h);
    ASSERT_EQ(depth != nullptr, !want.depth.empty());
    if (depth != nullptr) {
      EXPECT_EQ(std::memcmp(depth, want.depth.data(), want.depth.size() * 4), 0);
    }

    std::int32_t accepted = 0, rejected = 0;
    ASSERT_EQ(quorvane_context_counts(ctx.get(), &accepted, &rejected), 0);
    EXPECT_EQ(accepted, want.counts.accepted);
    EXPECT_EQ(rejected, want.counts.rejected);
    std::vector<QuorvaneLevel> levels(want.levels.size() + 1);
    ASSERT_EQ(quorvane_context_levels(ctx.get(), levels.data(), levels.size()), want.levels.size());
    for (std::size_t i = 0; i < want.levels.size(); ++i) {
      EXPECT_EQ(levels[i].window_size, want.levels[i].window_size) << i;
      EXPECT_EQ(levels[i].scale, want.levels[i].scale) << i;
      EXPECT_EQ(levels[i].resized_width, want.levels[i].resized_width) << i;
      EXPECT_EQ(levels[i].resized_height, want.levels[i].resized_height) << i;
      EXPECT_EQ(levels[i].positions, want.levels[i].positions) << i;
    }
    EXPECT_EQ(quorvane_context_detections(ctx.get(), nullptr, 0), want.detections.size());
    EXPECT_GE(quorvane_context_memory(ctx.get()), want.drawing.size() * 4);
  }
}

INSTANTIATE_TEST_SUITE_P(OptionSets, ContextOptionsTest, ::testing::ValuesIn(option_cases()),
                         [](const ::testing::TestParamInfo<OptionCase>& p) {
                           return std::string(p.param.name);
                         });

// In detector mode the portrait's face passes every stage in several windows: the context lists
// the engine's detections and groups them as group_rectangles() does.
TEST_F(ContextOptionsTest, DetectionsAndTheirGroupsAreTheEngines) {
  const std::string photo = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
  std::uint32_t w = 0, h = 0;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> px(read_png_rgb(photo.c_str(), &w, &h),
                                                         &std::free);
  ASSERT_TRUE(px) << photo;
  quorvane::common::SerialRunner serial;
  quorvane::tindrel::ScanEngine engine(*model_);
  ScanOptions options;
  options.mode = quorvane::tindrel::ScanMode::Detector;
  options.min_face_factor = 8;
  engine.scan({px.get(), std::ptrdiff_t{3} * w, w, h, quorvane::common::PixelFormat::Rgb}, options,
              serial);
  const auto& want = engine.result().detections;
  ASSERT_GT(want.size(), 3u) << "the face should pass every stage more than once";

  std::unique_ptr<QuorvaneScanContext, ContextFree> ctx(quorvane_context_new(handle_.get()));
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR), 0);
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, 8), 0);
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, 4), 0);
  QuorvaneImage in{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, px.get(),
                   std::size_t{3} * w * h};
  ASSERT_EQ(quorvane_context_scan(ctx.get(), &in, nullptr), 0) << quorvane_last_error();

  const auto boxes = [](const auto& list) {
    std::vector<std::array<std::int32_t, 4>> out;
    for (const auto& b : list) out.push_back({b.x, b.y, b.width, b.height});
    return out;
  };
  std::vector<QuorvaneBox> got(want.size() + 2);
  ASSERT_EQ(quorvane_context_detections(ctx.get(), got.data(), got.size()), want.size());
  got.resize(want.size());
  EXPECT_EQ(boxes(got), boxes(want));

  const struct {
    int min_neighbours;
    double eps;
  } groupings[] = {{0, 0.2}, {1, 0.2}, {3, 0.2}, {2, 0.5}};
  for (const auto& g : groupings) {
    SCOPED_TRACE(g.min_neighbours);
    const auto grouped = quorvane::tindrel::group_rectangles(want, g.min_neighbours, g.eps);
    std::vector<QuorvaneBox> out(grouped.size() + 1);
    ASSERT_EQ(quorvane_context_grouped(ctx.get(), g.min_neighbours, g.eps, out.data(), out.size()),
              grouped.size());
    out.resize(grouped.size());
    EXPECT_EQ(boxes(out), boxes(grouped));
    // Counting alone needs no array.
    EXPECT_EQ(quorvane_context_grouped(ctx.get(), g.min_neighbours, g.eps, nullptr, 0),
              grouped.size());
  }
  // Grouping with no neighbours asked returns the detections as they are.
  std::vector<QuorvaneBox> same(want.size());
  quorvane_context_grouped(ctx.get(), 0, 0.2, same.data(), same.size());
  EXPECT_EQ(boxes(same), boxes(want));
}

}  // namespace
