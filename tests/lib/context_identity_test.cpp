// A scan context against scan_image(): for every pixel layout, row layout, output picture and
// thread count, the context's picture, counts and log lines are those of scan_image() on the
// same pixels (a grey value g given to scan_image() as (g, g, g)).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/photos.h"
#include "quorvane/quorvane.h"
#include "support/peers.h"

namespace {

namespace fs = std::filesystem;

const std::string kCascades = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades";
const std::string kFace = kCascades + "/haarcascade_frontalface_default.xml";

// ---- frames ----

struct RgbFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // packed
};

RgbFrame portrait() {
  const quorvane::testing::Photo& p = quorvane::testing::portrait();
  return {p.width, p.height, p.rgb};
}

// The w x h block of `f` whose top left pixel is (x0, y0).
RgbFrame crop(const RgbFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
              std::uint32_t h) {
  RgbFrame c{w, h, std::vector<std::uint8_t>(std::size_t{3} * w * h)};
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(&c.rgb[std::size_t{3} * y * w], &f.rgb[3 * ((std::size_t{y0} + y) * f.width + x0)],
                std::size_t{3} * w);
  return c;
}

// The frame with every pixel (g, g, g), g a mix of its channels: what a grey input shows.
RgbFrame greyed(const RgbFrame& f) {
  RgbFrame g = f;
  for (std::size_t i = 0; i < g.rgb.size(); i += 3) {
    const auto v = static_cast<std::uint8_t>((g.rgb[i] * 3 + g.rgb[i + 1] * 4 + g.rgb[i + 2]) / 8);
    g.rgb[i] = g.rgb[i + 1] = g.rgb[i + 2] = v;
  }
  return g;
}

enum class Rows { Packed, Padded, NegativeStride, BottomUpFlag };

const char* rows_name(Rows r) {
  switch (r) {
    case Rows::Packed:
      return "packed";
    case Rows::Padded:
      return "padded";
    case Rows::NegativeStride:
      return "negative_stride";
    case Rows::BottomUpFlag:
      return "bottom_up_flag";
  }
  return "?";
}

unsigned bpp(int format) {
  return format == QUORVANE_FORMAT_GREY ? 1 : format >= QUORVANE_FORMAT_RGBA ? 4 : 3;
}

const char* format_name(int format) {
  static const char* const names[] = {"RGB", "BGR", "RGBA", "BGRA", "GREY"};
  return names[format];
}

// A picture in the caller's memory with its description; padding bytes hold a pattern that must
// neither matter (input) nor change (output).
struct Picture {
  std::vector<std::uint8_t> bytes;
  QuorvaneImage image{};
  std::uint32_t width = 0, height = 0;
  int format = QUORVANE_FORMAT_RGB;
  std::size_t pitch = 0;
  bool bottom_up = false;

  // Buffer offset of the picture's row y (from the top).
  std::size_t row_offset(std::uint32_t y) const { return (bottom_up ? height - 1 - y : y) * pitch; }
};

constexpr std::uint8_t kPad = 0xA7;

Picture blank(std::uint32_t w, std::uint32_t h, int format, Rows rows, unsigned padding) {
  Picture p;
  p.width = w;
  p.height = h;
  p.format = format;
  const std::size_t row_bytes = std::size_t{w} * bpp(format);
  p.pitch = rows == Rows::Packed || rows == Rows::BottomUpFlag ? row_bytes : row_bytes + padding;
  p.bottom_up = rows == Rows::NegativeStride || rows == Rows::BottomUpFlag;
  p.bytes.assign(p.pitch * h, kPad);
  p.image.struct_size = sizeof(QuorvaneImage);
  p.image.width = w;
  p.image.height = h;
  p.image.format = format;
  p.image.stride = rows == Rows::Packed || rows == Rows::BottomUpFlag ? 0
                   : rows == Rows::NegativeStride ? -static_cast<std::int64_t>(p.pitch)
                                                  : static_cast<std::int64_t>(p.pitch);
  p.image.flags = rows == Rows::BottomUpFlag ? QUORVANE_IMAGE_BOTTOM_UP : 0;
  p.image.data = p.bytes.data();
  p.image.length = p.bytes.size();
  return p;
}

// The frame in `format` and `rows` (a grey format takes the frame's red channel, which greyed()
// made equal to the others).
Picture layout(const RgbFrame& f, int format, Rows rows) {
  Picture p = blank(f.width, f.height, format, rows, 11);
  for (std::uint32_t y = 0; y < f.height; ++y) {
    std::uint8_t* dst = p.bytes.data() + p.row_offset(y);
    for (std::uint32_t x = 0; x < f.width; ++x, dst += bpp(format)) {
      const std::uint8_t* s = &f.rgb[3 * (std::size_t{y} * f.width + x)];
      switch (format) {
        case QUORVANE_FORMAT_RGB:
          std::memcpy(dst, s, 3);
          break;
        case QUORVANE_FORMAT_BGR:
          dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
          break;
        case QUORVANE_FORMAT_RGBA:
          std::memcpy(dst, s, 3), dst[3] = static_cast<std::uint8_t>(x * 13 + y);
          break;
        case QUORVANE_FORMAT_BGRA:
          dst[0] = s[2], dst[1] = s[1], dst[2] = s[0], dst[3] = 0;
          break;
        case QUORVANE_FORMAT_GREY:
          dst[0] = s[0];
          break;
      }
    }
  }
  return p;
}

// An output picture's pixels as packed RGB; every alpha must be 255 and every padding byte as
// it was, else the result is empty and `why` says what is wrong.
std::vector<std::uint8_t> read_back(const Picture& p, std::string& why) {
  std::vector<std::uint8_t> rgb(std::size_t{3} * p.width * p.height);
  const unsigned n = bpp(p.format);
  const bool bgr = p.format == QUORVANE_FORMAT_BGR || p.format == QUORVANE_FORMAT_BGRA;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.bytes.data() + p.row_offset(y);
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* s = row + std::size_t{x} * n;
      std::uint8_t* d = &rgb[3 * (std::size_t{y} * p.width + x)];
      d[0] = bgr ? s[2] : s[0];
      d[1] = s[1];
      d[2] = bgr ? s[0] : s[2];
      if (n == 4 && s[3] != 255) {
        why = "alpha " + std::to_string(s[3]) + " at (" + std::to_string(x) + ", " +
              std::to_string(y) + ")";
        return {};
      }
    }
    for (std::size_t i = std::size_t{p.width} * n; i < p.pitch; ++i)
      if (row[i] != kPad) {
        why = "padding byte " + std::to_string(i) + " of row " + std::to_string(y) + " written";
        return {};
      }
  }
  return rgb;
}

// ---- log records ----

struct Record {
  int level;
  std::string target;
  std::string message;
  friend bool operator==(const Record&, const Record&) = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << r.level << ' ' << r.target << " \"" << r.message << '"';
}

// Milliseconds are masked: they are the only thing that may differ between two scans.
std::string mask_ms(const std::string& m) {
  static const std::regex timed(
      "^(preprocessing: |\ttook: |Looping took: |postprocessing: |heatmap: )[0-9]+");
  return std::regex_replace(m, timed, "$1#");
}

class LogSink {
 public:
  LogSink() { quorvane_set_log_sink(&LogSink::collect, this, QUORVANE_LOG_INFO); }
  ~LogSink() { quorvane_set_log_sink(nullptr, nullptr, QUORVANE_LOG_OFF); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  std::vector<Record> take() {
    std::lock_guard lock(mutex_);
    return std::move(records_);
  }

 private:
  static void collect(void* self, int level, const char* target, const char*, std::uint32_t,
                      const char* message) {
    auto* s = static_cast<LogSink*>(self);
    std::lock_guard lock(s->mutex_);
    s->records_.push_back({level, target, mask_ms(message)});
  }
  std::mutex mutex_;
  std::vector<Record> records_;
};

// ---- the two ways in ----

struct HandleFree {
  void operator()(HaarClassifier* h) const { quorvane_classifier_free(h); }
};
using Handle = std::unique_ptr<HaarClassifier, HandleFree>;

struct ContextFree {
  void operator()(QuorvaneScanContext* c) const { quorvane_context_free(c); }
};
using Context = std::unique_ptr<QuorvaneScanContext, ContextFree>;

// Loads a cascade with its "Using cascade file" line kept off the test's output; null for the
// cascades in OpenCV's old layout, which the library refuses.
Handle load(const std::string& path) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Handle h(classifier_new(path.c_str()));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  return h;
}

struct Scan {
  std::vector<std::uint8_t> rgb;
  std::vector<Record> log;
};

Scan scan_image_of(HaarClassifier* h, const RgbFrame& f, std::uint32_t factor, int palette) {
  LogSink sink;
  Scan s;
  s.rgb.resize(f.rgb.size());
  quorvane_scan_image_palette(h, f.width, f.height, f.rgb.data(), s.rgb.data(), s.rgb.size(),
                              factor, false, palette);
  EXPECT_EQ(quorvane_last_error(), nullptr) << quorvane_last_error();
  s.log = sink.take();
  return s;
}

// Checks the context's last scan against scan_image()'s: picture, log lines, counts, drawing
// range and window sizes.
void expect_same_scan(QuorvaneScanContext* ctx, const Picture& out, const Scan& want,
                      const std::vector<Record>& log) {
  std::string why;
  const std::vector<std::uint8_t> got = read_back(out, why);
  ASSERT_FALSE(got.empty()) << why;
  if (got != want.rgb) {
    std::size_t i = 0;
    while (got[i] == want.rgb[i]) ++i;
    ADD_FAILURE() << "first differing byte " << i << " (pixel " << i / 3 << "): " << int{got[i]}
                  << " instead of " << int{want.rgb[i]};
  }
  EXPECT_EQ(log, want.log);

  // What the context reports must be what scan_image()'s lines say.
  std::int32_t accepted = 0, rejected = 0;
  ASSERT_EQ(quorvane_context_counts(ctx, &accepted, &rejected), 0);
  std::uint32_t w = 0, h = 0;
  const std::int32_t* drawing = quorvane_context_drawing(ctx, &w, &h);
  ASSERT_NE(drawing, nullptr);
  ASSERT_EQ(w, out.width);
  ASSERT_EQ(h, out.height);
  const std::int32_t* end = drawing + std::size_t{w} * h;
  const std::string range =
      "Maximum pixel value in drawing: " + std::to_string(*std::max_element(drawing, end)) +
      " / min: " + std::to_string(*std::min_element(drawing, end));
  const std::string counts = "Count accepted/rejected windows: " + std::to_string(accepted) + "/" +
                             std::to_string(rejected);
  std::vector<std::string> sizes;
  bool saw_range = false, saw_counts = false;
  for (const Record& r : want.log) {
    saw_range |= r.message == range;
    saw_counts |= r.message == counts;
    if (r.message.starts_with("Window size: "))
      sizes.push_back(r.message.substr(13, r.message.find(' ', 13) - 13));
  }
  EXPECT_TRUE(saw_range) << range;
  EXPECT_TRUE(saw_counts) << counts;
  std::vector<QuorvaneLevel> levels(quorvane_context_levels(ctx, nullptr, 0));
  ASSERT_EQ(quorvane_context_levels(ctx, levels.data(), levels.size()), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(std::to_string(levels[i].window_size), sizes[i]) << "level " << i;
}

// Scans `in` through the context into a fresh output picture and checks it against `want`.
void expect_context_matches(QuorvaneScanContext* ctx, const Picture& in, int out_format,
                            Rows out_rows, const Scan& want) {
  Picture out = blank(in.width, in.height, out_format, out_rows, 5);
  std::vector<Record> log;
  {
    LogSink sink;
    ASSERT_EQ(quorvane_context_scan(ctx, &in.image, &out.image), 0) << quorvane_last_error();
    log = sink.take();
  }
  expect_same_scan(ctx, out, want, log);
}

// ---- every layout, every thread count ----

struct LayoutCase {
  int format;
  Rows rows;
};

class ContextLayoutTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // The frames and their scan_image() results, once for all layouts.
  static void SetUpTestSuite() {
    if (!fs::exists(kFace)) return;
    face_ = load(kFace).release();
    const RgbFrame photo = portrait();
    if (photo.width != 640) return;
    for (const RgbFrame& f : {photo, crop(photo, 203, 117, 97, 61)})
      for (const RgbFrame& g : {f, greyed(f)}) {
        frames_.push_back(g);
        wants_.push_back(scan_image_of(face_, g, factor(g), QUORVANE_PALETTE_PLASMA));
      }
  }
  static void TearDownTestSuite() {
    quorvane_classifier_free(face_);
    face_ = nullptr;
  }
  void SetUp() override {
    if (face_ == nullptr) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    ASSERT_EQ(frames_.size(), 4u) << "the portrait is missing";
  }
  // The small frame's first window, 30, is larger than the cascade's: a smaller one would
  // enlarge the frame, which makes it cost more than the portrait.
  static std::uint32_t factor(const RgbFrame& f) { return f.width == 640 ? 4 : 2; }
  static inline HaarClassifier* face_ = nullptr;
  // The portrait, its grey form, the small frame, its grey form.
  static inline std::vector<RgbFrame> frames_;
  static inline std::vector<Scan> wants_;
};

TEST_P(ContextLayoutTest, MatchesScanImageAtEveryThreadCount) {
  const LayoutCase c = GetParam();
  struct Output {
    int format;
    Rows rows;
  };
  const Output outputs[] = {{QUORVANE_FORMAT_RGB, Rows::Padded},
                            {QUORVANE_FORMAT_RGBA, Rows::Padded},
                            {QUORVANE_FORMAT_BGRA, Rows::NegativeStride},
                            {QUORVANE_FORMAT_BGR, Rows::BottomUpFlag}};
  const std::int64_t threads[] = {1, 2, 3, 8, 0};
  const bool grey = c.format == QUORVANE_FORMAT_GREY;
  const auto n = static_cast<std::size_t>(c.format * 4 + static_cast<int>(c.rows));
  for (const std::size_t frame : {std::size_t{0}, std::size_t{2}}) {
    const RgbFrame& f = frames_[frame + grey];
    const Picture in = layout(f, c.format, c.rows);
    Context ctx(quorvane_context_new(face_));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, factor(f)), 0);
    for (std::size_t i = 0; i < std::size(threads); ++i) {
      // The small frame goes to padded RGB and RGBA and to a bottom-up BGR order at every thread
      // count. The portrait costs several times as much: each layout scans it at two thread
      // counts into padded RGB and RGBA, the layouts taking the counts in turn.
      std::vector<Output> these = {outputs[0], outputs[1], outputs[2 + i % 2]};
      if (frame == 0) {
        if (i != n % 5 && i != (n + 2) % 5) continue;
        these = {outputs[i == n % 5 ? 0 : 1]};
      }
      for (const Output& o : these) {
        SCOPED_TRACE(std::to_string(f.width) + " x " + std::to_string(f.height) + ", threads " +
                     std::to_string(threads[i]) + ", output " + format_name(o.format) + " " +
                     rows_name(o.rows));
        ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, threads[i]), 0);
        expect_context_matches(ctx.get(), in, o.format, o.rows, wants_[frame + grey]);
      }
    }
  }
}

std::vector<LayoutCase> every_layout() {
  std::vector<LayoutCase> cases;
  for (int format = QUORVANE_FORMAT_RGB; format <= QUORVANE_FORMAT_GREY; ++format)
    for (Rows rows : {Rows::Packed, Rows::Padded, Rows::NegativeStride, Rows::BottomUpFlag})
      cases.push_back({format, rows});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, ContextLayoutTest, ::testing::ValuesIn(every_layout()),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) {
                           return std::string(format_name(p.param.format)) + "_" +
                                  rows_name(p.param.rows);
                         });

// ---- one context, many frames ----

// Each loadable OpenCV cascade (window sizes 14 to 60 pixels wide) gets one context that scans
// frames of changing sizes, palettes and thread counts; every frame gives its own result.
TEST(ContextReuseTest, EachFrameGetsItsOwnResult) {
  if (!fs::exists(kCascades)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  const RgbFrame photo = portrait();
  ASSERT_EQ(photo.width, 640u);
  struct Frame {
    RgbFrame rgb;
    std::uint32_t factor;
    int palette;
    std::int64_t threads;
  };
  const std::vector<Frame> frames = {
      {crop(photo, 160, 40, 320, 240), 3, QUORVANE_PALETTE_PLASMA, 1},
      {crop(photo, 250, 100, 61, 97), 2, QUORVANE_PALETTE_VIRIDIS, 3},
      {crop(photo, 0, 0, 97, 61), 2, QUORVANE_PALETTE_NIPY_SPECTRAL, 0},
      {crop(photo, 100, 80, 241, 173), 3, QUORVANE_PALETTE_BINARY, 2},
      {crop(photo, 250, 100, 61, 97), 2, QUORVANE_PALETTE_PLASMA, 8},
  };
  int cascades = 0;
  for (const auto& entry : fs::directory_iterator(kCascades)) {
    const Handle h = load(entry.path().string());
    if (!h) continue;  // the old-layout cascades
    ++cascades;
    // Every frame's own scan_image() result, before the context sees any of them.
    std::vector<Scan> want;
    for (const Frame& f : frames)
      want.push_back(scan_image_of(h.get(), f.rgb, f.factor, f.palette));
    Context ctx(quorvane_context_new(h.get()));
    ASSERT_NE(ctx, nullptr);
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE(entry.path().filename().string() + ", frame " + std::to_string(i) +
                     ", round " + std::to_string(round));
        ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, f.factor), 0);
        ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_PALETTE, f.palette), 0);
        ASSERT_EQ(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, f.threads), 0);
        expect_context_matches(ctx.get(), layout(f.rgb, QUORVANE_FORMAT_RGB, Rows::Packed),
                               QUORVANE_FORMAT_RGB, Rows::Packed, want[i]);
      }
  }
  EXPECT_GT(cascades, 10);
}

// Without an output picture the scan is the same but colours nothing: its log lacks only the
// colouring line.
TEST(ContextReuseTest, WithoutOutputOnlyTheColouringLineIsMissing) {
  if (!fs::exists(kFace)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  const Handle face = load(kFace);
  const RgbFrame photo = portrait();
  ASSERT_EQ(photo.width, 640u);
  const RgbFrame f = crop(photo, 203, 117, 97, 61);
  Scan want = scan_image_of(face.get(), f, 4, QUORVANE_PALETTE_PLASMA);
  std::erase_if(want.log, [](const Record& r) { return r.message.starts_with("heatmap: "); });
  Context ctx(quorvane_context_new(face.get()));
  const Picture in = layout(f, QUORVANE_FORMAT_BGR, Rows::Padded);
  LogSink sink;
  ASSERT_EQ(quorvane_context_scan(ctx.get(), &in.image, nullptr), 0) << quorvane_last_error();
  EXPECT_EQ(sink.take(), want.log);
}

// Many contexts on one classifier, each on its own thread and each with threads of its own.
TEST(ContextReuseTest, ContextsSharingAClassifierRunAtOnce) {
  if (!fs::exists(kFace)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  const Handle face = load(kFace);
  const RgbFrame photo = portrait();
  ASSERT_EQ(photo.width, 640u);
  std::vector<RgbFrame> frames;
  std::vector<std::vector<std::uint8_t>> want;
  for (std::uint32_t i = 0; i < 4; ++i) {
    frames.push_back(crop(photo, 40 * i, 30 * i, 200 + 17 * i, 150 + 11 * i));
    want.push_back(scan_image_of(face.get(), frames.back(), 3, QUORVANE_PALETTE_PLASMA).rgb);
  }
  std::vector<std::vector<std::uint8_t>> got(frames.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < frames.size(); ++i)
    threads.emplace_back([&, i] {
      Context ctx(quorvane_context_new(face.get()));
      quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, 3);
      quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, 1 + static_cast<std::int64_t>(i));
      Picture in = layout(frames[i], QUORVANE_FORMAT_RGB, Rows::Packed);
      Picture out = blank(in.width, in.height, QUORVANE_FORMAT_RGB, Rows::Packed, 0);
      if (quorvane_context_scan(ctx.get(), &in.image, &out.image) == 0) got[i] = out.bytes;
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
}

}  // namespace
