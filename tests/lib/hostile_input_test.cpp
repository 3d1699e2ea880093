// Hostile cascade files and frames through the exported functions: each must end in one clear
// outcome, a handle or a NULL with its message, a picture or an error with the buffer left
// alone, and never a crash, a hang or a corrupted handle.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvane/quorvane.h"
#include "support/cascade_fixture.h"
#include "support/temp_dir.h"
#include "support/test_frame.h"
#include "support/peers.h"

namespace {

namespace fs = std::filesystem;
using quorvane::testing::CascadeXml;
using quorvane::testing::TempDir;
using quorvane::testing::one_stage;
using quorvane::testing::weak;

struct Load {
  HaarClassifier* handle;
  std::string error;  // empty when it loaded
};

// classifier_new with standard output captured.
Load load(const std::string& path) {
  ::testing::internal::CaptureStdout();
  HaarClassifier* h = classifier_new(path.c_str());
  const char* e = quorvane_last_error();
  Load l{h, e ? e : ""};
  ::testing::internal::GetCapturedStdout();
  return l;
}

std::string opencv_cascade(const char* name) {
  return std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(HostileInputTest, CascadeFilesThatDoNotLoad) {
  TempDir dir;
  const std::string fixture = CascadeXml{}.str();
  std::string nul = fixture;
  nul.insert(nul.find("<features>"), 1, '\0');
  std::string bad_utf8 = fixture;
  bad_utf8.insert(bad_utf8.find("<features>"), "\xc3\x28");
  const fs::path fifo = dir.path() / "fifo.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"invalid UTF-8 in the file", dir.write("utf8.xml", bad_utf8).string(), "not valid UTF-8"},
      {"a NUL byte in the file", dir.write("nul.xml", nul).string(), "NUL character"},
      {"a directory", dir.path().string(), "not a regular file"},
      // Opened without blocking and refused, so a FIFO nobody writes to cannot stall the host.
      {"a FIFO", fifo.string(), "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"a path longer than the system allows", std::string(PATH_MAX + 10, 'a'), "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Load l = load(c.path);
    EXPECT_EQ(l.handle, nullptr);
    EXPECT_NE(l.error.find(c.message), std::string::npos) << l.error;
    EXPECT_NE(l.error.find(".cpp:"), std::string::npos) << l.error;
  }
}

// A real cascade cut off at many points, as a partly written or partly copied file would be.
TEST(HostileInputTest, TruncatedCascadeFiles) {
  const std::string full = read_file(opencv_cascade("haarcascade_frontalface_default.xml"));
  if (full.empty()) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  TempDir dir;
  // Cut points spread from the first byte to just before the document element's last '>'.
  const std::size_t end = full.rfind('>');
  constexpr std::size_t kCuts = 64;
  for (std::size_t i = 0; i < kCuts; ++i) {
    const std::size_t cut = end * i / (kCuts - 1);
    SCOPED_TRACE(cut);
    const Load l = load(dir.write("cut.xml", full.substr(0, cut)).string());
    EXPECT_EQ(l.handle, nullptr);
    EXPECT_NE(l.error.find("invalid XML"), std::string::npos) << l.error;
  }
}

TEST(HostileInputTest, TwoHundredMegabytesOfWhiteSpace) {
  TempDir dir;
  const fs::path p = dir.path() / "blank.xml";
  {
    std::ofstream f(p, std::ios::binary);
    const std::string block(1 << 20, ' ');
    for (int i = 0; i < 200; ++i) f << block;
  }
  ASSERT_EQ(fs::file_size(p), 200u << 20);
  const Load l = load(p.string());
  EXPECT_EQ(l.handle, nullptr);
  EXPECT_NE(l.error.find("invalid XML"), std::string::npos) << l.error;
}

// ---- scans that cannot finish ----

constexpr std::uint32_t kW = 40, kH = 30;
constexpr std::size_t kBytes = 3 * kW * kH;
constexpr std::uint8_t kUntouched = 0xEE;

std::vector<std::uint8_t> gradient_frame() {
  std::vector<std::uint8_t> f(kBytes);
  fill_test_frame(f.data(), kW, kH, 0);
  return f;
}

// A 4 × 4 cascade with the given stages and one feature per rectangle list in `features`.
std::string small_cascade(const std::string& stages, const std::string& features) {
  CascadeXml x;
  x.width = "<width>4</width>";
  x.height = "<height>4</height>";
  x.stages = stages;
  x.features = features;
  return x.str();
}

struct Scan {
  std::vector<std::uint8_t> out;
  std::string error;
};

Scan scan(HaarClassifier* h, std::size_t factor, std::uint32_t w = kW, std::uint32_t hh = kH) {
  const std::vector<std::uint8_t> frame = gradient_frame();
  Scan s{std::vector<std::uint8_t>(kBytes, kUntouched), ""};
  scan_image(h, w, hh, frame.data(), s.out.data(), 3 * std::size_t{w} * hh, factor, false);
  if (const char* e = quorvane_last_error()) s.error = e;
  return s;
}

bool untouched(const std::vector<std::uint8_t>& out) {
  for (const auto b : out)
    if (b != kUntouched) return false;
  return true;
}

TEST(HostileInputTest, CascadesThatLoadButCannotBeScanned) {
  const std::string fires = "0 -1 0 -1e9";  // feature 0 fires at every position
  const std::string plain = "<_><rects><_>0 0 2 2 1</_></rects></_>";
  const std::string past = "<_><rects><_>2 2 3 3 1</_></rects></_>";  // reaches column 5 of 4
  const struct {
    const char* name;
    std::string xml;
    const char* message;  // nullptr: the scan succeeds
  } cases[] = {
      {"a rectangle past the window",
       small_cascade(one_stage(weak(fires, "0 1")), "<features>" + past + "</features>"),
       "outside"},
      // Every window is rejected by the first stage, so the second one's rectangle is never read.
      {"a rectangle past the window that is never evaluated",
       small_cascade("<stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>0</stageThreshold>"
                     "<weakClassifiers>" +
                         weak(fires, "-1 -1") +
                         "</weakClassifiers></_>"
                         "<_><maxWeakCount>1</maxWeakCount><stageThreshold>0</stageThreshold>"
                         "<weakClassifiers>" +
                         weak("0 -1 1 -1e9", "0 1") + "</weakClassifiers></_></stages>",
                     "<features>" + plain + past + "</features>"),
       nullptr},
      {"leafValues without entries",
       small_cascade(one_stage(weak(fires, " ")), "<features>" + plain + "</features>"),
       "leaf values"},
      {"one leaf value where the second is needed",
       small_cascade(one_stage(weak(fires, "1")), "<features>" + plain + "</features>"),
       "leaf values"},
      {"no stages", small_cascade("<stages/>", "<features/>"), nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Load l = load(dir.write("c.xml", c.xml).string());
    ASSERT_NE(l.handle, nullptr) << l.error;
    const Scan s = scan(l.handle, 3);
    if (c.message == nullptr) {
      EXPECT_EQ(s.error, "");
      EXPECT_FALSE(untouched(s.out));
    } else {
      EXPECT_NE(s.error.find(c.message), std::string::npos) << s.error;
      EXPECT_NE(s.error.find(".cpp:"), std::string::npos) << s.error;
      EXPECT_TRUE(untouched(s.out)) << "a failed scan wrote to the buffer";
    }
    // The handle is unharmed: the next scan fails or succeeds the same way.
    const Scan again = scan(l.handle, 3);
    EXPECT_EQ(again.error, s.error);
    EXPECT_EQ(again.out, s.out);
    quorvane_classifier_free(l.handle);
  }
}

TEST(HostileInputTest, NoStagesPaintsNothing) {
  TempDir dir;
  const Load l = load(dir.write("c.xml", small_cascade("<stages/>", "<features/>")).string());
  ASSERT_NE(l.handle, nullptr) << l.error;
  const Scan s = scan(l.handle, 3);
  ASSERT_EQ(s.error, "");
  // Every window is accepted and nothing fires, so the drawing is flat: one colour everywhere.
  for (std::size_t i = 3; i < s.out.size(); i += 3)
    ASSERT_TRUE(s.out[i] == s.out[0] && s.out[i + 1] == s.out[1] && s.out[i + 2] == s.out[2]) << i;
  quorvane_classifier_free(l.handle);
}

// The first window side is height / min_face_factor. Sizes below 5 never grow, so a scan that
// would start with one is refused, unless no window size would be scanned at all.
TEST(HostileInputTest, FirstWindowSizeBoundary) {
  TempDir dir;
  const Load l =
      load(dir.write("c.xml",
                     small_cascade(one_stage(weak("0 -1 0 -1e9", "0 1")),
                                   "<features><_><rects><_>0 0 2 2 1</_></rects></_></features>"))
               .string());
  ASSERT_NE(l.handle, nullptr) << l.error;
  const struct {
    std::uint32_t w, h;
    std::size_t factor;
    bool ok;
  } cases[] = {
      {kW, kH, 6, true},    // first window 5
      {kW, kH, 7, false},   // first window 4
      {kW, kH, 31, false},  // first window 0
      {4, 4, 1, true},      // first window 4, but not below the smaller side: nothing to scan
      {kW, 4, 2, false},    // first window 2, below the smaller side 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " / " << c.factor);
    const Scan s = scan(l.handle, c.factor, c.w, c.h);
    if (c.ok) {
      EXPECT_EQ(s.error, "");
    } else {
      EXPECT_NE(s.error.find("below 5"), std::string::npos) << s.error;
      EXPECT_TRUE(untouched(s.out));
    }
  }
  quorvane_classifier_free(l.handle);
}

}  // namespace
