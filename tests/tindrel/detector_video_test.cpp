// Detections on every frame of real clips against OpenCV, exactly: the raw windows, their
// grouping by cv2.groupRectangles and detectMultiScale's own grouped boxes.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/thread_pool.h"
#include "detector_peer.h"
#include "support/peers.h"
#include "tindrel/detector_scan.h"
#include "tindrel/group_rectangles.h"

namespace quorvane::tindrel {
namespace {

struct PeerFrame {
  std::uint32_t index = 0, w = 0, h = 0, min_size = 0;
  std::vector<Box> raw, grouped, detected;
  std::vector<std::uint8_t> rgb;
};

// Reads what detector_reference.py's "video" command writes, one frame at a time.
class PeerVideo {
 public:
  explicit PeerVideo(const std::string& args)
      : f_(::popen((std::string(quorvane::testing::kPython) + " " + quorvane::testing::kReference +
                    " video " + args + " 2>/dev/null")
                       .c_str(),
                   "r")) {}
  ~PeerVideo() { close(); }
  PeerVideo(const PeerVideo&) = delete;
  PeerVideo& operator=(const PeerVideo&) = delete;

  bool next(PeerFrame& p) {
    std::uint32_t head[4];
    if (f_ == nullptr || !read(head, sizeof head)) return false;
    p.index = head[0];
    p.w = head[1];
    p.h = head[2];
    p.min_size = head[3];
    for (auto* list : {&p.raw, &p.grouped, &p.detected}) {
      std::uint32_t n = 0;
      if (!read(&n, sizeof n)) return false;
      std::vector<std::int32_t> v(std::size_t{n} * 4);
      if (!read(v.data(), v.size() * sizeof v[0])) return false;
      list->clear();
      for (std::size_t i = 0; i < n; ++i) list->push_back({v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]});
    }
    p.rgb.resize(std::size_t{p.w} * p.h * 3);
    return read(p.rgb.data(), p.rgb.size());
  }

  // The script's exit status: 0 when it read the whole clip, 3 without cv2, 127 without python3.
  int close() {
    if (f_ == nullptr) return status_;
    const int s = ::pclose(f_);
    f_ = nullptr;
    status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
    return status_;
  }

 private:
  bool read(void* to, std::size_t n) { return std::fread(to, 1, n, f_) == n; }
  std::FILE* f_;
  int status_ = -1;
};

std::vector<Box> sorted(std::vector<Box> b) {
  std::ranges::sort(b, [](const Box& p, const Box& q) {
    return std::tie(p.x, p.y, p.width, p.height) < std::tie(q.x, q.y, q.width, q.height);
  });
  return b;
}

// Frame i is scanned at min size height / factors[i % count], so every frame is checked and
// each factor sees a third of the clip (neighbouring frames differ little). Under an emulator
// every tenth frame only.
TEST(DetectorOnVideo, EveryFrameMatchesOpenCv) {
  struct Clip {
    const char* file;
    const char* cascade;
    const char* factors;
    std::size_t min_frames;
  };
  const Clip clips[] = {
      {"Megamind.avi", "haarcascade_frontalface_default.xml", "3 5 8", 270},
      {"Megamind.avi", "haarcascade_frontalface_alt2.xml", "4 6 2", 270},
  };
  constexpr std::size_t kStep = QUORVANE_VIDEO_FRAME_STEP;
  const std::filesystem::path dir = QUORVANE_OPENCV_SAMPLES;
  const std::string cascades = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/";
  common::ThreadPool pool(4);
  for (const Clip& clip : clips) {
    SCOPED_TRACE(std::string(clip.file) + " " + clip.cascade);
    const std::filesystem::path path = dir / clip.file;
    if (!std::filesystem::exists(path)) QUORVANE_SKIP_WITHOUT_PEER(path.string() + " (opencv-doc)");
    auto c = HaarClassifier::from_xml(cascades + clip.cascade);
    if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
    PeerVideo video(cascades + clip.cascade + " " + path.string() + " " + std::to_string(kStep) +
                    " 1.2 " + clip.factors);
    PeerFrame p;
    std::size_t frames = 0, boxes = 0, mismatches = 0;
    while (video.next(p)) {
      DetectorOptions o;
      o.min_size = p.min_size;
      const common::FrameView v{p.rgb.data(), static_cast<std::ptrdiff_t>(p.w) * 3, p.w, p.h,
                                common::PixelFormat::Rgb};
      const ScanResult r = detector_scan(*c, v, o, pool);
      // OpenCV's threads collect the raw windows in any order, and the order of grouped
      // boxes follows it: the same list grouped must match in order, the detector's as sets.
      const auto same_input = group_rectangles(p.raw, 3, 0.2);
      const auto grouped = sorted(group_rectangles(r.detections, 3, 0.2));
      const bool same = sorted(r.detections) == sorted(p.raw) && same_input == p.grouped &&
                        grouped == sorted(p.detected);
      if (!same && ++mismatches <= 3) {
        const std::string at = "frame " + std::to_string(p.index) + ", min size " + std::to_string(p.min_size);
        EXPECT_EQ(sorted(r.detections), sorted(p.raw)) << at;
        EXPECT_EQ(same_input, p.grouped) << at;
        EXPECT_EQ(grouped, sorted(p.detected)) << at;
      }
      boxes += grouped.size();
      ++frames;
    }
    const int status = video.close();
    if (frames == 0 && (status == 3 || status == 127)) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mismatches, 0u) << "of " << frames << " frames";
    EXPECT_GE(frames, clip.min_frames / kStep);
    EXPECT_GT(boxes, frames / 2) << "too few faces found to check the grouping";
  }
}

}  // namespace
}  // namespace quorvane::tindrel
