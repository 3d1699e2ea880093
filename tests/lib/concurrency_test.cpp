// Many threads through the exported functions at once: one classifier shared by all, debug
// dumps that overlap, and last errors that belong to their own thread. Frames are small so
// that the test stays quick under ThreadSanitizer.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "test_frame.h"
#include "support/peers.h"

namespace {

constexpr int kThreads = 8;
constexpr std::uint32_t kW = 64, kH = 48;
constexpr std::size_t kBytes = 3 * kW * kH;
constexpr std::size_t kFactor = 4;

const std::string kCascade =
    std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/haarcascade_frontalface_default.xml";

using Frame = std::vector<std::uint8_t>;

// Frame `n`: a pattern that differs from every other frame's in many pixels.
Frame make_frame(unsigned n) {
  Frame f(kBytes);
  fill_test_frame(f.data(), kW, kH, n);
  return f;
}

HaarClassifier* load_quietly(const std::string& path) {
  ::testing::internal::CaptureStdout();
  HaarClassifier* h = classifier_new(path.c_str());
  ::testing::internal::GetCapturedStdout();
  return h;
}

Frame scan_one(HaarClassifier* h, const Frame& in, bool debug = false) {
  Frame out(kBytes);
  scan_image(h, kW, kH, in.data(), out.data(), kBytes, kFactor, debug);
  return out;
}

struct HandleFree {
  void operator()(HaarClassifier* h) const { quorvane_classifier_free(h); }
};
using Handle = std::unique_ptr<HaarClassifier, HandleFree>;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCascade)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    face_.reset(load_quietly(kCascade));
    ASSERT_NE(face_, nullptr) << quorvane_last_error();
  }
  Handle face_;
};

TEST_F(ConcurrencyTest, ThreadsSharingOneClassifierGetTheSingleThreadedBytes) {
  constexpr unsigned kFrames = 2 * kThreads;
  std::vector<Frame> frames, expected;
  for (unsigned n = 0; n < kFrames; ++n) {
    frames.push_back(make_frame(n));
    expected.push_back(scan_one(face_.get(), frames.back()));
    ASSERT_EQ(quorvane_last_error(), nullptr);
  }
  ASSERT_NE(expected[0], expected[1]) << "the frames must give different pictures";

  // Each thread scans every frame, starting at its own, so different frames overlap in time.
  std::vector<std::vector<Frame>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (unsigned i = 0; i < kFrames; ++i)
        got[t].push_back(scan_one(face_.get(), frames[(t + i) % kFrames]));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (unsigned i = 0; i < kFrames; ++i)
      EXPECT_EQ(got[t][i], expected[(t + i) % kFrames])
          << "thread " << t << ", frame " << (t + i) % kFrames;
}

TEST_F(ConcurrencyTest, ConcurrentLoadsGiveEqualClassifiers) {
  const Frame frame = make_frame(1);
  const Frame expected = scan_one(face_.get(), frame);
  std::vector<Frame> got(kThreads);
  std::barrier start(kThreads);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      Handle h(classifier_new(kCascade.c_str()));
      if (h) got[t] = scan_one(h.get(), frame);
    });
  for (auto& th : threads) th.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One whole line per load, never two interleaved.
  const std::string line = "Using cascade file: " + kCascade + "\n";
  std::string lines;
  for (int t = 0; t < kThreads; ++t) lines += line;
  EXPECT_EQ(out, lines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

// Overlapping debug calls take distinct dump numbers, and every file is the whole PNG of the
// frame that made it, never a mixture or a part.
TEST_F(ConcurrencyTest, OverlappingDebugDumpsAreDistinctAndComplete) {
  constexpr int kPerThread = 3;
  std::vector<Frame> frames;
  for (int n = 0; n < kThreads * kPerThread; ++n) frames.push_back(make_frame(100 + n));
  std::barrier start(kThreads);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) scan_one(face_.get(), frames[t * kPerThread + i], true);
    });
  for (auto& th : threads) th.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::set<std::string> files;
  const std::regex line("Saving debug! (/tmp/last_frame-?[0-9]+\\.png)\n");
  std::size_t lines = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it, ++lines)
    files.insert((*it)[1]);
  struct RemoveAll {
    const std::set<std::string>& files;
    ~RemoveAll() {
      for (const auto& f : files) std::remove(f.c_str());
    }
  } cleanup{files};
  EXPECT_EQ(lines, frames.size());
  EXPECT_EQ(files.size(), frames.size()) << "dump numbers repeat:\n" << out;

  std::map<std::size_t, std::string> owner;  // frame index → the dump that holds it
  for (const auto& f : files) {
    std::uint32_t w = 0, h = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> px(read_png_rgb(f.c_str(), &w, &h),
                                                           &std::free);
    ASSERT_TRUE(px) << f << " is not a readable PNG";
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    const Frame got(px.get(), px.get() + kBytes);
    std::size_t match = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (frames[i] == got) match = i;
    ASSERT_LT(match, frames.size()) << f << " holds none of the frames";
    EXPECT_TRUE(owner.emplace(match, f).second)
        << f << " and " << owner[match] << " hold the same frame";
  }
}

TEST_F(ConcurrencyTest, LastErrorBelongsToItsThread) {
  const Frame frame = make_frame(7);
  struct Seen {
    const char* after_first = nullptr;
    const char* after_second = nullptr;
    std::string message;
  };
  std::vector<Seen> seen(kThreads);
  std::barrier step(kThreads);
  std::vector<std::thread> threads;
  // Even threads fail first and succeed second; odd threads the other way round. Every check
  // happens after all threads made their call, so a shared error would show.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Frame out(kBytes);
      const auto call = [&](bool fail) {
        scan_image(face_.get(), kW, kH, frame.data(), out.data(), kBytes, fail ? 0 : kFactor,
                   false);
        step.arrive_and_wait();
        const char* e = quorvane_last_error();
        if (e) seen[t].message = e;
        step.arrive_and_wait();
        return e;
      };
      seen[t].after_first = call(t % 2 == 0);
      seen[t].after_second = call(t % 2 != 0);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const bool failed_first = t % 2 == 0;
    EXPECT_EQ(seen[t].after_first != nullptr, failed_first);
    EXPECT_EQ(seen[t].after_second != nullptr, !failed_first);
    EXPECT_NE(seen[t].message.find("min_face_factor is 0"), std::string::npos) << seen[t].message;
  }
}

}  // namespace
