// Detection confidences against OpenCV's detectMultiScale3 with outputRejectLevels: raw and
// grouped boxes, their levels exactly and their weights to 1e-6 relative, on photos and video
// frames with three face cascades and the full-body one. Skips without python3 and cv2 unless
// QUORVANE_REQUIRE_PEERS=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/thread_pool.h"
#include "detector_peer.h"
#include "support/peers.h"
#include "tindrel/scan_engine.h"
#include "tindrel/window_trace.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::run_peer;
using quorvane::testing::temp_path;

// Reads six whitespace-separated values per detection: x, y, width, height, level, weight. The
// loop ends at the first record that is cut short or unreadable and drops it, so empty text gives
// an empty list.
std::vector<Confidence> parse(const std::string& text) {
  std::vector<Confidence> out;
  std::istringstream in(text);
  Confidence c;
  while (in >> c.box.x >> c.box.y >> c.box.width >> c.box.height >> c.level >> c.weight)
    out.push_back(c);
  return out;
}

// Puts both lists in one order so that they can be compared index by index. Level and weight stay
// out of the key: a difference there then shows as a mismatch on the same box instead of shifting
// the pairing.
void sort(std::vector<Confidence>& v) {
  std::sort(v.begin(), v.end(), [](const Confidence& a, const Confidence& b) {
    return std::tie(a.box.x, a.box.y, a.box.width, a.box.height) <
           std::tie(b.box.x, b.box.y, b.box.width, b.box.height);
  });
}

struct Case {
  const char* cascade;
  const char* source;  // an image of opencv-doc's or of the tests, or an .avi
  // Passed to the peer's decode for stills as well, where the cases give 0.
  int frame;           // of the video
  std::uint32_t min_size;
  double scale_factor;
};

const std::string kDocData = "/usr/share/doc/opencv-doc/examples/data/";

class Confidences : public ::testing::TestWithParam<Case> {};

TEST_P(Confidences, EqualOpenCVsDetectMultiScale3) {
  const Case k = GetParam();
  const std::string cascade = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/" + k.cascade;
  // The prefix "tests:" is six characters, hence the + 6: "tests:astronaut_640x480.png" becomes
  // data/astronaut_640x480.png under the tests directory. Other names are looked up in kDocData.
  const std::string source = std::string(k.source).starts_with("tests:")
                                 ? std::string(QUORVANE_TESTS_DIR) + "/data/" + (k.source + 6)
                                 : kDocData + k.source;
  const std::string raw = temp_path("confidence_frame.raw");
  // The peer decodes once into a raw file that both sides then read, so image or video decoding
  // cannot cause a difference. Only this first call may skip the test; a peer failure further down
  // fails it.
  const auto decoded = run_peer("decode " + source + " " + std::to_string(k.frame) + " " + raw);
  if (!decoded) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
  auto c = HaarClassifier::from_xml(cascade);
  ASSERT_TRUE(c) << cascade;
  const quorvane::testing::Raw frame = quorvane::testing::read_raw(raw);
  ASSERT_EQ(frame.c, 3u);
  // The view points into frame's buffer, so frame has to outlive it. Rows are packed: a width of
  // 640 gives a stride of 1920 bytes.
  const common::FrameView view{frame.data.data(), static_cast<std::ptrdiff_t>(3 * std::size_t{frame.w}),
                               frame.w, frame.h, common::PixelFormat::Rgb};
  ScanOptions o;
  o.mode = ScanMode::Detector;
  o.min_size = k.min_size;
  o.scale_factor = k.scale_factor;
  common::ThreadPool pool(4);
  ScanEngine engine(*c);
  engine.scan(view, o, pool);
  // The tracer works out levels and weights for the boxes the scan found, so it needs the same
  // grey image and the scan's own levels, which are there only after scan().
  TraceFrame f;
  f.mode = TraceMode::Detector;
  f.grey = detector_grey(view);
  f.levels = engine.result().levels;
  const std::vector<Confidence> ours_raw = WindowTracer(*c, f).confidences(engine.result().detections);

  bool any = false;
  // 0 compares the raw boxes, 3 the grouped ones, both starting from the same ours_raw.
  for (const int min_neighbours : {0, 3}) {
    SCOPED_TRACE(min_neighbours);
    const auto peer = run_peer("confidences " + cascade + " " + raw + " " +
                               std::to_string(min_neighbours) + " " + std::to_string(k.min_size) +
                               " " + quorvane::testing::exact(k.scale_factor));
    ASSERT_TRUE(peer);
    std::vector<Confidence> theirs = parse(*peer);
    std::vector<Confidence> ours = group_confidences(ours_raw, min_neighbours, 0.2);
    sort(theirs);
    sort(ours);
    // Must stop the test on a mismatch, since the loop below indexes theirs by the size of ours.
    ASSERT_EQ(ours.size(), theirs.size());
    any = any || !ours.empty();
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].box, theirs[i].box) << i;
      EXPECT_EQ(ours[i].level, theirs[i].level) << i;
      // Relative above a weight of 1 and absolute below: 20 allows 2e-5, 0.01 allows 1e-6.
      EXPECT_LE(std::abs(ours[i].weight - theirs[i].weight),
                1e-6 * std::max(1.0, std::abs(theirs[i].weight)))
          << i << ": " << ours[i].weight << " against " << theirs[i].weight;
    }
  }
  // Two empty lists compare equal, so at least one of the two passes has to yield a box.
  EXPECT_TRUE(any) << "a case without detections proves little";
}

INSTANTIATE_TEST_SUITE_P(
    PhotosAndVideo, Confidences,
    ::testing::Values(Case{"haarcascade_frontalface_default.xml", "tests:astronaut_640x480.png", 0, 30, 1.1},
                      Case{"haarcascade_frontalface_alt.xml", "tests:astronaut_640x480.png", 0, 24, 1.05},
                      Case{"haarcascade_frontalface_alt2.xml", "messi5.jpg", 0, 20, 1.05},
                      Case{"haarcascade_frontalface_default.xml", "Megamind.avi", 100, 40, 1.2},
                      Case{"haarcascade_frontalface_alt2.xml", "vtest.avi", 40, 24, 1.1},
                      Case{"haarcascade_frontalface_alt.xml", "Megamind.avi", 200, 30, 1.1},
                      // Minimum size 1: every level.
                      Case{"haarcascade_fullbody.xml", "vtest.avi", 40, 1, 1.05}));

}  // namespace
}  // namespace quorvane::tindrel
