// Neither mode allocates once an engine has scanned a frame of the same size: their buffers,
// lists and task slots are kept, and the jobs they hand the threads fit std::function's own
// storage (a job that captures more allocates every wave). Counted through the global
// allocation functions, which this program replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/thread_pool.h"
#include "support/peers.h"
#include "support/photos.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_engine.h"

namespace {
std::atomic<long long> g_allocations{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  ++g_allocations;
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane::tindrel {
namespace {

TEST(EngineAllocationTest, LaterFramesAllocateNothing) {
  auto c = HaarClassifier::from_xml(std::string(QUORVANE_OPENCV_CASCADES) +
                                    "/haarcascades/haarcascade_frontalface_default.xml");
  if (!c) QUORVANE_SKIP_WITHOUT_PEER("OpenCV's cascades (opencv-data)");
  const testing::Photo& p = testing::portrait();
  ASSERT_FALSE(p.empty());
  const common::FrameView view{p.rgb.data(), static_cast<std::ptrdiff_t>(3 * p.width), p.width,
                               p.height, common::PixelFormat::Rgb};
  // One thread of a pool: its jobs go through the same helpers as on many, and no task slot is
  // made late (on many threads one may be, the first time more tasks run at once).
  common::ThreadPool pool(1);
  const struct {
    ScanMode mode;
    View view;
    const char* name;
  } cases[] = {{ScanMode::Detector, View::Heat, "detector"},
               {ScanMode::Detector, View::Depth, "detector, depth view"},
               {ScanMode::Heatmap, View::Heat, "heatmap"},
               {ScanMode::Heatmap, View::Depth, "heatmap, depth view"}};
  for (const auto& k : cases)
    for (const std::uint32_t factor : {4u, 16u}) {
      SCOPED_TRACE(std::string(k.name) + ", factor " + std::to_string(factor));
      ScanEngine engine(*c);
      ScanOptions opt;
      opt.mode = k.mode;
      opt.view = k.view;
      opt.min_face_factor = factor;
      for (int frame = 0; frame < 2; ++frame) engine.scan(view, opt, pool);
      const long long before = g_allocations.load();
      for (int frame = 0; frame < 10; ++frame) engine.scan(view, opt, pool);
      EXPECT_EQ(g_allocations.load() - before, 0);
    }
}

}  // namespace
}  // namespace quorvane::tindrel
