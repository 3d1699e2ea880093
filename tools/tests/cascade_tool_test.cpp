// quorvane info, atlas and --compare through the real binary, against the library called
// directly: the same facts, the same pictures, and comparisons that are exactly the two single
// renders side by side (or their difference).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "temp_dir.h"
#include "support/peers.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the tool
// inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kCascades = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/";
const std::string kDefault = kCascades + "haarcascade_frontalface_default.xml";
const std::string kAlt = kCascades + "haarcascade_frontalface_alt.xml";
// A cascade of the wrong kind: the tests expect info, atlas and --compare to refuse it with a
// message that names LBP.
const std::string kLbp =
    std::string(QUORVANE_OPENCV_CASCADES) + "/lbpcascades/lbpcascade_frontalface.xml";
const std::string kPortrait = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";

// What one run of the tool left behind. The status stays -1 when the process could not be started,
// a value no finished run produces.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, so a missing output shows up in the caller's
// comparison and not here.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Png {
  std::uint32_t w = 0, h = 0;
  Bytes rgb;
};

// When decoding fails, rgb stays empty, which makes the comparison with an expected picture fail.
// The decoder's buffer is copied and then released with free, which accepts null as well.
Png read_png(const fs::path& p) {
  Png png;
  std::uint8_t* px = read_png_rgb(p.c_str(), &png.w, &png.h);
  if (px) png.rgb.assign(px, px + std::size_t{3} * png.w * png.h);
  std::free(px);
  return png;
}

// The int32 cells of a .npy file the tool wrote (its header is checked by the tool tests).
std::vector<std::int32_t> npy_cells(const std::string& bytes) {
  // Bytes 8 and 9 hold the length of the header text, low byte first, and the cells start after
  // that text. For a 640x480 drawing they are 118 and 0, so the data starts at byte 10 + 118 =
  // 128. Using at() makes a file that is too short throw.
  const std::size_t header = static_cast<unsigned char>(bytes.at(8)) |
                             (std::size_t{static_cast<unsigned char>(bytes.at(9))} << 8);
  std::vector<std::int32_t> cells((bytes.size() - 10 - header) / 4);
  // The bytes are copied as they are, so the values come out right only on a little-endian host,
  // the order in which the tool writes them.
  std::memcpy(cells.data(), bytes.data() + 10 + header, cells.size() * 4);
  return cells;
}

// Writes 8-bit RGB, which PNG keeps without loss, so the tool reads back exactly these pixels. It
// returns void because ASSERT_NE can only be used in such functions; a failed assertion leaves
// this helper but not the calling test.
void write_png(const std::string& path, std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  spng_set_png_file(ctx, f);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  EXPECT_EQ(spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  // The encoder works on the file it was given and does not own it, so the context is freed first
  // and the file closed afterwards.
  spng_ctx_free(ctx);
  std::fclose(f);
}

// Counts line feeds, so a count of 1 also requires that a single-line message is ended properly.
std::size_t line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// Runs the built tool as a separate process and keeps all files in one temporary folder per test.
// The helpers reuse fixed file names in it, so a result has to be read before the next call of the
// same helper overwrites it.
class CascadeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cascades come from OpenCV's data and may not be installed; without them the tests cannot
    // run and are skipped.
    if (!fs::exists(kDefault)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  }

  // Standard input, output and error are files, not pipes. The child therefore cannot block on a
  // full pipe while the test waits for it, and output of any size can be read after it has exited.
  ToolRun run(std::vector<std::string> args, const std::string& input = "") const {
    const fs::path in = dir_.path() / "stdin", out = dir_.path() / "stdout",
                   err = dir_.path() / "stderr";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), QUORVANE_TOOL);
    // argv points into the strings of args, so args must not change from here until the process is
    // started. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    // Truncation matters because every run uses the same files: a shorter output would otherwise
    // keep the tail of an earlier one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ToolRun r;
    // posix_spawn does not search PATH, so QUORVANE_TOOL has to be the path of the binary.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A run killed by a signal becomes 128 plus the signal number, as shells report it: signal
      // 11 gives 139. A crash thus cannot pass for one of the tool's own statuses 0, 1 and 2.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  // Renders the portrait with `cascade` and `options`; its picture, and its drawing when asked.
  Png render(const std::string& cascade, std::vector<std::string> options,
             std::vector<std::int32_t>* drawing = nullptr) const {
    // --quiet keeps library messages out of the run. The caller's options go last, after the fixed
    // ones and --raw.
    std::vector<std::string> args{"render", "--quiet", "--cascade", cascade, kPortrait,
                                  "-o", file("single.png")};
    if (drawing) args.insert(args.end(), {"--raw", file("single.npy")});
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun r = run(args);
    // EXPECT and not ASSERT, because this function returns a value. After a failure the caller
    // goes on with whatever could be read.
    EXPECT_EQ(r.status, 0) << r.err;
    if (drawing) *drawing = npy_cells(slurp(file("single.npy")));
    return read_png(file("single.png"));
  }

  quorvane::testing::TempDir dir_;
};

TEST_F(CascadeToolTest, InfoTellsTheLibrarysFacts) {
  const ToolRun text = run({"info", kDefault});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The runs of spaces and the line feeds are part of the expected text, so these lines also fix
  // the column layout and that nothing follows the value.
  for (const char* line : {"window             24 x 24 pixels\n", "stages             25\n",
                           "weak classifiers   2913\n",
                           "features           2913 in the file: 2913 upright, 0 tilted\n",
                           "    0     9  -5.04255\n", "   24   200  -2.99283\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
  // Another cascade than above, one with tilted features and trees of several nodes, so that those
  // facts are not just 0 and 1.
  const ToolRun json = run({"info", "--json", kCascades + "haarcascade_eye_tree_eyeglasses.xml"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(line_count(json.out), 1u);
  // Fields are looked for one by one, so their order in the object may change and new ones may be
  // added.
  for (const char* field : {"\"window_width\": 20", "\"stage_count\": 30", "\"weak_count\": 851",
                            "\"tree_count\": 851", "\"max_nodes\": 3",
                            "\"tilted_feature_count\": 577", "\"detector_readable\": true"})
    EXPECT_NE(json.out.find(field), std::string::npos) << field << json.out;
}

TEST_F(CascadeToolTest, NewCommandsHaveHelp) {
  for (const char* command : {"info", "atlas"}) {
    const ToolRun r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: quorvane ") + command)) << r.out;
  }
  const ToolRun top = run({"--help"});
  EXPECT_NE(top.out.find("  atlas     "), std::string::npos) << top.out;
}

TEST_F(CascadeToolTest, RefusalsAndWrongCommandLines) {
  // A 2 x 2 cascade with one stage and one weak classifier. It is well-formed Haar, so it loads,
  // but the detector wants a window of at least 3 x 3; that reaches the refusal which only
  // detector mode gives.
  const fs::path tiny = dir_.write("tiny.xml", R"(<opencv_storage><cascade>
    <height>2</height><width>2</width>
    <stageParams><maxWeakCount>1</maxWeakCount></stageParams>
    <featureParams><maxCatCount>0</maxCatCount></featureParams>
    <stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>0</stageThreshold>
      <weakClassifiers><_><internalNodes>0 -1 0 0</internalNodes><leafValues>0 1</leafValues>
      </_></weakClassifiers></_></stages>
    <features><_><rects><_>0 0 1 1 1.</_></rects></_></features>
    </cascade></opencv_storage>)");
  const std::string out = file("o.png");
  // Status 2 stands for command lines that are wrong in themselves, status 1 for those that fail
  // once a file has been read. So "3-1" gives 2 at once, while stage 31 gives 1 because the
  // cascade must first tell that it has 25 stages. Likewise the box 600,0,41,10 ends at column 641
  // and is refused only against the 640 pixel wide picture.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"info", kLbp}, 1, "cannot load the cascade: the file is an LBP cascade"},
      {{"atlas", kLbp, "-o", out}, 1, "the file is an LBP cascade"},
      {{"render", "--quiet", "--cascade", kDefault, "--compare", kLbp, kPortrait, "-o", out}, 1,
       kLbp + ": cannot load the cascade: the file is an LBP cascade"},
      {{"render", "--quiet", "--cascade", kDefault, "--compare", tiny.string(), "--mode", "detector",
        kPortrait, "-o", out},
       1,
       "cannot compare in detector mode: the detector cannot read the --compare cascade: the "
       "detector needs a window of at least 3 x 3, not 2 x 2"},
      {{"info"}, 2, "no CASCADE given"},
      {{"info", kDefault, kAlt}, 2, "give one CASCADE"},
      {{"atlas", kDefault}, 2, "-o OUT is required"},
      {{"atlas", kDefault, "-o", out, "--per-stage"}, 2, "--per-stage and --palette go with"},
      {{"atlas", kDefault, "-o", out, "--weight-map", "--per-weak"}, 2, "draw the atlas"},
      {{"atlas", kDefault, "-o", out, "--stages", "3-1"}, 2, "--stages wants A-B with A <= B"},
      {{"atlas", kDefault, "-o", out, "--over-box", "0,0,4,4"}, 2, "--over-box needs --over"},
      {{"atlas", kDefault, "-o", out, "--per-weak", "--cell", "64"}, 1,
       "picture is more than 268435456 pixels"},
      {{"atlas", kDefault, "-o", out, "--over", kPortrait, "--over-box", "600,0,41,10"}, 1,
       "--over-box 600,0,41,10 reaches past the 640x480 picture"},
      {{"atlas", kDefault, "-o", out, "--over", kPortrait, "--over-box", "1,2,3"}, 2,
       "--over-box wants X,Y,W,H"},
      {{"atlas", kDefault, "-o", out, "--stages", "30-31"}, 1, "stage 31 is past the cascade's 25"},
      {{"render", "--cascade", kDefault, "--difference", kPortrait, "-o", out}, 2,
       "--difference needs --compare OTHER"},
      {{"render", "--cascade", kDefault, "--compare", kAlt, "--view", "depth", kPortrait, "-o",
        out},
       2, "--compare draws the heat view"},
      {{"render", "--cascade", kDefault, "--compare", kAlt, "--raw", file("r.npy"), kPortrait,
        "-o", out},
       2, "--raw and --detections take one cascade"},
      {{"stream", "--cascade", kDefault, "--size", "64x48", "--difference"}, 2,
       "--difference needs --compare OTHER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Every refusal must be exactly one line on standard error and leave standard output empty, so
    // that no help text or partial picture comes with it.
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// What the library draws for `cascade` with `o`, as packed RGB.
Png library_picture(const std::string& cascade, const QuorvanePictureOptions& o,
                    bool weight_map) {
  // Library messages are silenced only while the cascade loads and are then allowed again for the
  // rest of the test process.
  quorvane_set_quiet(true);
  HaarClassifier* c = classifier_new(cascade.c_str());
  quorvane_set_quiet(false);
  Png p;
  EXPECT_NE(c, nullptr);
  // The library is asked for the picture's size first, because the caller has to provide the
  // buffer it draws into.
  if (weight_map)
    EXPECT_EQ(quorvane_classifier_weight_map_size(c, &o, &p.w, &p.h), 0);
  else
    EXPECT_EQ(quorvane_classifier_atlas_size(c, &o, &p.w, &p.h), 0);
  p.rgb.resize(std::size_t{3} * p.w * p.h);
  const QuorvaneImage out{sizeof(QuorvaneImage), p.w, p.h, QUORVANE_FORMAT_RGB, 0, 0, 0,
                          p.rgb.data(), p.rgb.size()};
  EXPECT_EQ(weight_map ? quorvane_classifier_weight_map(c, &o, &out)
                       : quorvane_classifier_atlas(c, &o, &out),
            0)
      << quorvane_last_error();
  quorvane_classifier_free(c);
  return p;
}

TEST_F(CascadeToolTest, AtlasAndWeightMapAreTheLibrarysPictures) {
  const Png portrait = read_png(kPortrait);
  // QuorvaneImage holds a pointer to writable pixels, hence the cast. Both images refer to
  // portrait's buffer and not to a copy, so portrait has to live as long as the cases that use
  // them.
  const QuorvaneImage under{sizeof(QuorvaneImage), portrait.w, portrait.h, QUORVANE_FORMAT_RGB,
                            0, 0, 0, const_cast<std::uint8_t*>(portrait.rgb.data()),
                            portrait.rgb.size()};
  // The portrait's 134 x 134 pixels from (213, 77): the same rows through a stride.
  const QuorvaneImage face{sizeof(QuorvaneImage), 134, 134, QUORVANE_FORMAT_RGB,
                           static_cast<std::int64_t>(3 * portrait.w), 0, 0,
                           const_cast<std::uint8_t*>(portrait.rgb.data()) + 3 * (77 * portrait.w + 213),
                           portrait.rgb.size() - 3 * (77 * portrait.w + 213)};
  QuorvanePictureOptions defaults;
  quorvane_picture_options_init(&defaults);
  // Changes a copy of the defaults, so each case states only the fields that its command line
  // sets.
  const auto with = [&](auto change) {
    QuorvanePictureOptions o = defaults;
    change(o);
    return o;
  };
  // Each case says the same thing twice, as tool arguments and as library options, and both must
  // be edited together. "--stages 0-1" sets only stage_last because the default already starts at
  // stage 0.
  const struct {
    std::vector<std::string> args;
    QuorvanePictureOptions options;
    bool weight_map;
  } cases[] = {
      {{}, defaults, false},
      {{"--per-weak", "--stages", "0-1", "--cell", "3"}, with([](auto& o) {
         o.per_weak = 1;
         o.stage_last = 1;
         o.cell = 3;
       }),
       false},
      {{"--over", kPortrait, "--stages", "2-2", "--no-labels"}, with([&](auto& o) {
         o.under = &under;
         o.stage_first = 2;
         o.stage_last = 2;
         o.labels = 0;
       }),
       false},
      {{"--over", kPortrait, "--over-box", "213,77,134,134", "--stages", "0-1"},
       with([&](auto& o) {
         o.under = &face;
         o.stage_last = 1;
       }),
       false},
      {{"--weight-map"}, defaults, true},
      {{"--weight-map", "--per-stage", "--palette", "viridis", "--columns", "5"},
       with([](auto& o) {
         o.per_stage = 1;
         o.palette = QUORVANE_PALETTE_VIRIDIS;
         o.columns = 5;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"atlas", kDefault, "-o", file("atlas.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful run prints nothing at all; joining the two texts checks both at once.
    EXPECT_EQ(r.out + r.err, "");
    const Png got = read_png(file("atlas.png"));
    const Png want = library_picture(kDefault, c.options, c.weight_map);
    EXPECT_EQ(got.w, want.w);
    EXPECT_EQ(got.h, want.h);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both buffers on a
    // mismatch.
    EXPECT_TRUE(got.rgb == want.rgb);
  }
}

// The pictures of two cascades joined, the first on the left.
Bytes side_by_side(const Png& a, const Png& b) {
  // Both pictures need the same size, since row length and height are taken from the first alone.
  // At 640 pixels each output row is 1920 bytes of a followed by 1920 bytes of b.
  Bytes out;
  const std::size_t row = std::size_t{3} * a.w;
  for (std::uint32_t y = 0; y < a.h; ++y) {
    out.insert(out.end(), a.rgb.begin() + y * row, a.rgb.begin() + (y + 1) * row);
    out.insert(out.end(), b.rgb.begin() + y * row, b.rgb.begin() + (y + 1) * row);
  }
  return out;
}

// --compare colours both pictures through one range, while single renders would each choose their
// own. The test therefore works out the common range from the two raw drawings, renders each
// cascade alone with that range, and expects the joined result to equal the tool's comparison byte
// for byte.
TEST_F(CascadeToolTest, CompareIsTheTwoSingleRendersSideBySide) {
  // How the common range arises: from the extremes of both drawings, from the largest magnitude on
  // either side of zero, or as stated in the options.
  enum class Range { Extremes, Magnitude, Given };
  const struct {
    std::vector<std::string> options;
    Range range;
  } cases[] = {
      {{}, Range::Extremes},
      {{"--zero-centre"}, Range::Magnitude},
      {{"--range", "-300:900", "--palette", "viridis"}, Range::Given},
      {{"--mode", "detector", "--boxes", "--overlay", "0.6"}, Range::Extremes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::int32_t> a, b;
    // The options for the first pass, which is run only for its raw drawings. --zero-centre is
    // dropped there because the range is worked out from the cells themselves.
    std::vector<std::string> plain = c.options;
    if (c.range == Range::Magnitude) plain.clear();
    render(kDefault, plain, &a);
    render(kAlt, plain, &b);
    std::vector<std::string> single = c.options;
    if (c.range != Range::Given) {
      const auto [amin, amax] = std::minmax_element(a.begin(), a.end());
      const auto [bmin, bmax] = std::minmax_element(b.begin(), b.end());
      // 64-bit, so that negating the smallest 32-bit value cannot overflow.
      std::int64_t lo = std::min(*amin, *bmin), hi = std::max(*amax, *bmax);
      if (c.range == Range::Magnitude) {
        // With extremes -1200 and 900 the magnitude is 1200 and the range becomes -1200:1200; with
        // -300 and 900 it becomes -900:900.
        hi = std::max(-lo, hi);
        lo = -hi;
        // The explicit symmetric range replaces --zero-centre in the single renders, so the option
        // has to go.
        single.clear();
      }
      single.insert(single.end(), {"--range", std::to_string(lo) + ":" + std::to_string(hi)});
    }
    const Png left = render(kDefault, single), right = render(kAlt, single);
    std::vector<std::string> args{"render", "--quiet", "--cascade", kDefault, "--compare", kAlt,
                                  kPortrait, "-o", file("both.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Png both = read_png(file("both.png"));
    EXPECT_EQ(both.w, 2 * left.w);
    EXPECT_EQ(both.h, left.h);
    EXPECT_TRUE(both.rgb == side_by_side(left, right));
  }
}

// The signed difference of the two drawings, coloured by the library.
Bytes difference_picture(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                         std::uint32_t w, std::uint32_t h) {
  // Subtracts cell by cell, first cascade minus second; both drawings must have the same number of
  // cells, namely w x h.
  std::vector<std::int32_t> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  Bytes px(std::size_t{3} * w * h);
  const QuorvaneImage out{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, px.data(),
                          px.size()};
  EXPECT_EQ(quorvane_colour_values(d.data(), w, h, QUORVANE_SCALE_ZERO_CENTRE, 0, 0,
                                   QUORVANE_PALETTE_DIVERGING, &out),
            0);
  return px;
}

TEST_F(CascadeToolTest, DifferenceIsTheirSignedDifferenceZeroCentred) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--mode", "detector"}}) {
    // The second round repeats the check in detector mode, where the drawings come from other scan
    // settings but the picture must be built in the same way.
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::int32_t> a, b;
    // The single picture is used only for its size; the comparison itself starts from the raw
    // cells. Unlike side by side, a difference picture keeps the input's width.
    const Png single = render(kDefault, options, &a);
    render(kAlt, options, &b);
    std::vector<std::string> args{"render", "--quiet", "--cascade", kDefault, "--compare",
                                  kAlt, "--difference", kPortrait, "-o", file("diff.png")};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Png diff = read_png(file("diff.png"));
    EXPECT_EQ(diff.w, single.w);
    EXPECT_TRUE(diff.rgb == difference_picture(a, b, single.w, single.h));
  }
}

TEST_F(CascadeToolTest, StreamCompareGivesRenderCompareOfEachFrame) {
  // Two frames cut from the portrait: its top and bottom halves.
  const Png portrait = read_png(kPortrait);
  // Halves of 640 x 240 pixels are 460800 bytes each, so the two frames together are the
  // portrait's 921600 bytes, cut without any copying of rows.
  const std::uint32_t w = portrait.w, h = portrait.h / 2;
  const std::size_t frame = std::size_t{3} * w * h;
  const std::string input(portrait.rgb.begin(), portrait.rgb.begin() + 2 * frame);
  for (const bool difference : {false, true}) {
    SCOPED_TRACE(difference ? "difference" : "side by side");
    std::vector<std::string> args{"stream", "--quiet", "--cascade", kDefault, "--compare", kAlt,
                                  "--size", std::to_string(w) + "x" + std::to_string(h)};
    if (difference) args.push_back("--difference");
    const ToolRun r = run(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    // Side by side each output frame holds two pictures, so it is twice the input frame.
    const std::size_t out_frame = difference ? frame : 2 * frame;
    // An ASSERT, because the slices below would run past the end of a shorter output.
    ASSERT_EQ(r.out.size(), 2 * out_frame);
    for (std::size_t i = 0; i < 2; ++i) {
      const Bytes half(input.begin() + static_cast<std::ptrdiff_t>(i * frame),
                       input.begin() + static_cast<std::ptrdiff_t>((i + 1) * frame));
      // render takes image files and not raw frames, so the same pixels are passed to it as a PNG.
      write_png(file("half.png"), w, h, half);
      std::vector<std::string> render_args{"render", "--quiet", "--cascade", kDefault,
                                           "--compare", kAlt, file("half.png"), "-o",
                                           file("half_out.png")};
      if (difference) render_args.push_back("--difference");
      ASSERT_EQ(run(render_args).status, 0);
      const Png want = read_png(file("half_out.png"));
      // Frame i of the stream must equal render's picture of half i. This also checks the order of
      // the output and that each frame gets a colour range of its own, as separate renders do.
      EXPECT_TRUE(Bytes(r.out.begin() + static_cast<std::ptrdiff_t>(i * out_frame),
                        r.out.begin() + static_cast<std::ptrdiff_t>((i + 1) * out_frame)) ==
                  want.rgb)
          << "frame " << i;
    }
  }
}

}  // namespace
