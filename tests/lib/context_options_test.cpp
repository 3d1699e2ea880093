// The options a context takes by key reach the scan: for each set of options the context's
// picture, drawing, depth, counts and levels are those of the scan engine run directly with
// the same options on the same frame, by engine_result in a process of its own (this one holds
// only the shared library).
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

#include <fstream>
#include <unistd.h>

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "support/peers.h"

namespace {

// Each test gets its expected values from run_engine(), which writes the frame to a temporary
// file, starts the engine program and reads its binary output back into an EngineResult. The test
// then opens a context on the fixture's classifier, sets the matching options by key, scans the
// same pixels through the C interface and compares the two results exactly. The parameterised test
// covers picture, drawing, depth, counts and levels on a synthetic frame; the last test covers
// detections and their grouping on a photo. Options must be set before the scan, and results are
// read from the context after it.
const std::string kFace =
    std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/haarcascade_frontalface_default.xml";

constexpr std::uint32_t kW = 131, kH = 97;

// Builds a repeatable packed RGB frame of 3 * 131 * 97 = 38121 bytes, with fine texture in red and
// blue and a 9 by 7 pixel checkerboard in green. The casts keep the low eight bits. At x = 10, y =
// 20 the pixel starts at byte 3 * (20 * 131 + 10) = 7890 and holds 130 ^ 12 = 142, 170 + 10 = 180
// and 200 + 41 = 241.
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
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::pair<int, std::int64_t>> set;  // applied to the context, in order
  std::vector<std::string> engine;                // the same for the engine, by field name
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase; without it a failure would print the object's raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// The two lists of a row must end in the same options, or the comparison means nothing. In
// fixed_range the context gets RANGE_LO as 300 and later as -50, while the engine is told only the
// final -50.
std::vector<OptionCase> option_cases() {
  return {
      {"defaults", {}, {}},
      {"depth_view", {{QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}}, {"view=1"}},
      {"stages_1_to_3",
       {{QUORVANE_OPT_STAGE_LAST, 3}, {QUORVANE_OPT_STAGE_FIRST, 1}},
       {"stage_first=1", "stage_last=3"}},
      {"stages_from_2_depth",
       {{QUORVANE_OPT_STAGE_FIRST, 2}, {QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}},
       {"stage_first=2", "view=1"}},
      // HI first would be the natural order; LO first passes through an empty range on the way.
      {"fixed_range",
       {{QUORVANE_OPT_RANGE_LO, 300},
        {QUORVANE_OPT_RANGE_HI, 400},
        {QUORVANE_OPT_RANGE_LO, -50},
        {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED}},
       {"colour_scale=1", "range_lo=-50", "range_hi=400"}},
      {"zero_centre_factor_3",
       {{QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_ZERO_CENTRE}, {QUORVANE_OPT_MIN_FACE_FACTOR, 3}},
       {"colour_scale=2", "min_face_factor=3"}},
  };
}

// What engine_result wrote.
struct EngineResult {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> indices;
  // One value per pixel; depth stays empty when the engine reports none.
  std::vector<std::int32_t> drawing, depth;
  std::int32_t accepted = 0, rejected = 0;
  std::vector<QuorvaneLevel> levels;
  std::vector<std::array<std::int32_t, 4>> detections;
  // One list of boxes per grouping asked for, in the order of the arguments.
  std::vector<std::vector<std::array<std::int32_t, 4>>> groupings;
};

// Runs the engine on a packed RGB frame with `options` (and `groupings`, "MIN,EPS" each).
EngineResult run_engine(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                        const std::vector<std::string>& options,
                        const std::vector<std::string>& groupings = {}) {
  // The process id keeps test processes that run at once off each other's files. Calls within one
  // process share the two names, so they must not overlap.
  const std::string base = ::testing::TempDir() + "qv_engine_" + std::to_string(::getpid());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // engine opens the file.
  std::ofstream(base + ".rgb", std::ios::binary)
      .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  std::string command = std::string(QUORVANE_ENGINE_RESULT) + " " + kFace + " " + base + ".rgb " +
                        std::to_string(w) + " " + std::to_string(h) + " " + base + ".out";
  for (const auto& o : options) command += " " + o;
  for (const auto& g : groupings) command += " group=" + g;
  EngineResult r;
  if (std::system((command + " > /dev/null").c_str()) != 0) {
    // A fatal assertion can't be used in a function that returns a value. The empty result goes
    // back instead, and the callers' size assertions stop the test.
    ADD_FAILURE() << "failed: " << command;
    return r;
  }
  std::ifstream f(base + ".out", std::ios::binary);
  // Reads as many bytes as the variable's type has, so the order and types of the reads below must
  // mirror the engine program's writes.
  const auto get = [&](auto& v) { f.read(reinterpret_cast<char*>(&v), sizeof v); };
  const auto get_all = [&](auto& vec, std::size_t n) {
    vec.resize(n);
    f.read(reinterpret_cast<char*>(vec.data()), static_cast<std::streamsize>(n * sizeof vec[0]));
  };
  const auto get_boxes = [&] {
    std::uint64_t n = 0;
    get(n);
    // Four int32 without padding make 16 bytes per box, so the whole list is read in one go.
    std::vector<std::array<std::int32_t, 4>> boxes;
    get_all(boxes, n);
    return boxes;
  };
  get(r.w);
  get(r.h);
  const std::size_t cells = std::size_t{r.w} * r.h;
  get_all(r.indices, cells);
  get_all(r.drawing, cells);
  std::uint8_t has_depth = 0;
  get(has_depth);
  if (has_depth) get_all(r.depth, cells);
  get(r.accepted);
  get(r.rejected);
  std::uint64_t levels = 0;
  get(levels);
  for (std::uint64_t i = 0; i < levels; ++i) {
    // Read field by field, so padding in the struct doesn't matter, but the widths do: 8, 8, 4, 4
    // and 8 bytes, 32 per level.
    QuorvaneLevel l{};
    get(l.window_size);
    get(l.scale);
    get(l.resized_width);
    get(l.resized_height);
    get(l.positions);
    r.levels.push_back(l);
  }
  r.detections = get_boxes();
  for (std::size_t i = 0; i < groupings.size(); ++i) r.groupings.push_back(get_boxes());
  // A failed read leaves the stream failed, so this one check covers all the reads above.
  EXPECT_TRUE(f) << "short output of " << command;
  std::remove((base + ".rgb").c_str());
  std::remove((base + ".out").c_str());
  return r;
}

struct HandleFree {
  void operator()(HaarClassifier* h) const { quorvane_classifier_free(h); }
};
struct ContextFree {
  void operator()(QuorvaneScanContext* c) const { quorvane_context_free(c); }
};

// The fixture takes a parameter for the option sets, yet also serves the plain test at the end,
// which must not call GetParam().
class ContextOptionsTest : public ::testing::TestWithParam<OptionCase> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFace)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    ::testing::internal::CaptureStdout();
    // Loaded anew for each test, with what it prints kept out of the test's output. The capture
    // ends before the assertion, so a failed load doesn't leave stdout captured.
    handle_.reset(classifier_new(kFace.c_str()));
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(handle_, nullptr);
  }
  // Outlives the contexts made from it: they are locals of the test body and are freed before the
  // fixture.
  std::unique_ptr<HaarClassifier, HandleFree> handle_;
};

TEST_P(ContextOptionsTest, ContextScansAsTheEngineWithTheSameOptions) {
  const OptionCase& c = GetParam();
  std::vector<std::uint8_t> frame = make_frame();
  const EngineResult want = run_engine(frame, kW, kH, c.engine);
  // Stops here if the engine failed, since its indices are then empty instead of 131 * 97 = 12707
  // long.
  ASSERT_EQ(want.indices.size(), std::size_t{kW} * kH);

  std::unique_ptr<QuorvaneScanContext, ContextFree> ctx(quorvane_context_new(handle_.get()));
  ASSERT_NE(ctx, nullptr);
  for (const auto& [key, value] : c.set)
    ASSERT_EQ(quorvane_context_set_int(ctx.get(), key, value), 0) << quorvane_last_error();
  // The binary palette's entry i is (i, i, i): the picture shows the palette indices.
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_PALETTE, QUORVANE_PALETTE_BINARY), 0);
  // The engine ran serially, so both rounds show that the thread count doesn't change the result.
  // The second also scans again with a context already used.
  for (const std::int64_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, threads), 0);
    std::vector<std::uint8_t> out(std::size_t{4} * kW * kH);
    QuorvaneImage in{sizeof(QuorvaneImage), kW,          kH, QUORVANE_FORMAT_RGB, 0, 0, 0,
                     frame.data(),          frame.size()};
    QuorvaneImage pic{
        sizeof(QuorvaneImage), kW, kH, QUORVANE_FORMAT_RGBA, 0, 0, 0, out.data(), out.size()};
    ASSERT_EQ(quorvane_context_scan(ctx.get(), &in, &pic), 0) << quorvane_last_error();

    std::size_t differ = 0;
    // Looks at the first of the four bytes per pixel: index 2630 is compared with out[10520].
    // Counting gives one failure message, not thousands.
    for (std::size_t i = 0; i < want.indices.size(); ++i) differ += out[4 * i] != want.indices[i];
    EXPECT_EQ(differ, 0u) << "pixels unlike the engine's palette indices";

    std::uint32_t w = 0, h = 0;
    const std::int32_t* drawing = quorvane_context_drawing(ctx.get(), &w, &h);
    ASSERT_NE(drawing, nullptr);
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    // The size assertions come first, so that the bytes compared match the drawing's stated
    // dimensions.
    EXPECT_EQ(std::memcmp(drawing, want.drawing.data(), want.drawing.size() * 4), 0);
    const std::int32_t* depth = quorvane_context_depth(ctx.get(), &w, &h);
    ASSERT_EQ(depth != nullptr, !want.depth.empty());
    if (depth != nullptr) {
      EXPECT_EQ(std::memcmp(depth, want.depth.data(), want.depth.size() * 4), 0);
    }

    std::int32_t accepted = 0, rejected = 0;
    ASSERT_EQ(quorvane_context_counts(ctx.get(), &accepted, &rejected), 0);
    EXPECT_EQ(accepted, want.accepted);
    EXPECT_EQ(rejected, want.rejected);
    // The spare entry leaves room for one level too many to show up in the count.
    std::vector<QuorvaneLevel> levels(want.levels.size() + 1);
    ASSERT_EQ(quorvane_context_levels(ctx.get(), levels.data(), levels.size()), want.levels.size());
    for (std::size_t i = 0; i < want.levels.size(); ++i) {
      EXPECT_EQ(levels[i].window_size, want.levels[i].window_size) << i;
      // Exact equality suits the double too, as it travelled through the file in binary.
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
  // The text in arg must give the same numbers as the two fields before it.
  const struct {
    int min_neighbours;
    double eps;
    const char* arg;
  } groupings[] = {{0, 0.2, "0,0.2"}, {1, 0.2, "1,0.2"}, {3, 0.2, "3,0.2"}, {2, 0.5, "2,0.5"}};
  std::vector<std::string> grouping_args;
  for (const auto& g : groupings) grouping_args.push_back(g.arg);
  const EngineResult engine =
      run_engine(std::vector<std::uint8_t>(px.get(), px.get() + std::size_t{3} * w * h), w, h,
                 {"mode=1", "min_face_factor=8"}, grouping_args);
  ASSERT_EQ(engine.groupings.size(), std::size(groupings));
  const auto& want = engine.detections;
  // With no detections the lists below would all be empty and agree without testing anything.
  ASSERT_GT(want.size(), 3u) << "the face should pass every stage more than once";

  std::unique_ptr<QuorvaneScanContext, ContextFree> ctx(quorvane_context_new(handle_.get()));
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR), 0);
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, 8), 0);
  ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, 4), 0);
  QuorvaneImage in{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, px.get(),
                   std::size_t{3} * w * h};
  // No picture is asked for; the detections are read from the context afterwards.
  ASSERT_EQ(quorvane_context_scan(ctx.get(), &in, nullptr), 0) << quorvane_last_error();

  const auto boxes = [](const auto& list) {
    std::vector<std::array<std::int32_t, 4>> out;
    for (const auto& b : list) out.push_back({b.x, b.y, b.width, b.height});
    return out;
  };
  std::vector<QuorvaneBox> got(want.size() + 2);
  ASSERT_EQ(quorvane_context_detections(ctx.get(), got.data(), got.size()), want.size());
  got.resize(want.size());
  // Order counts as well as content, so four threads must list the boxes as the serial engine
  // does.
  EXPECT_EQ(boxes(got), want);

  for (std::size_t k = 0; k < std::size(groupings); ++k) {
    const auto& g = groupings[k];
    SCOPED_TRACE(g.min_neighbours);
    const auto& grouped = engine.groupings[k];
    // One entry more than expected, so the call gets a real array even when no group is left.
    std::vector<QuorvaneBox> out(grouped.size() + 1);
    ASSERT_EQ(quorvane_context_grouped(ctx.get(), g.min_neighbours, g.eps, out.data(), out.size()),
              grouped.size());
    out.resize(grouped.size());
    EXPECT_EQ(boxes(out), grouped);
    // Counting alone needs no array.
    EXPECT_EQ(quorvane_context_grouped(ctx.get(), g.min_neighbours, g.eps, nullptr, 0),
              grouped.size());
  }
  // Grouping with no neighbours asked returns the detections as they are.
  std::vector<QuorvaneBox> same(want.size());
  // Here the array has exactly as many entries as there are detections, with none to spare.
  quorvane_context_grouped(ctx.get(), 0, 0.2, same.data(), same.size());
  EXPECT_EQ(boxes(same), want);
}

}  // namespace
