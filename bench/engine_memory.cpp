// Memory of the scan engine: what it holds after a frame (memory_bytes()) and the heap peak of
// one frame above what was allocated before it, counted by replacing the global allocation
// functions (the engine's allocations go through them too).
// Also the number of allocations each frame makes: after the first frame of a size, none.
//   build/bench/engine_memory [PHOTO] [MIN_FACE_FACTOR] [THREADS] [heatmap|detector|depth|heatmap-depth] [FRAMES]
// (depth: detector mode with the depth view; heatmap-depth: heatmap mode with it)
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "heap_counter.h"
#include "png_read.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_engine.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  const std::string photo = argc > 1 ? argv[1] : "astronaut_640x480.png";
  const unsigned factor = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
  const std::string mode = argc > 4 ? argv[4] : "heatmap";
  // On many threads the task slots keep growing for a few frames, to the largest job each
  // has taken.
  const int frames = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + photo;
  std::uint32_t w = 0, h = 0;
  std::uint8_t* rgb = read_png_rgb(path.c_str(), &w, &h);
  auto c = tindrel::HaarClassifier::from_xml(
      "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  if (rgb == nullptr || !c) return 1;
  const common::FrameView view{rgb, static_cast<std::ptrdiff_t>(3 * w), w, h,
                               common::PixelFormat::Rgb};
  const double frame = 3.0 * w * h;
  const long long before_pool = g_current.load();
  common::ThreadPool pool(threads == 0 ? common::ThreadPool::hardware_threads() : threads);
  tindrel::ScanEngine engine(*c);
  tindrel::ScanOptions opt;
  opt.min_face_factor = factor;
  if (mode != "heatmap" && mode != "heatmap-depth") opt.mode = tindrel::ScanMode::Detector;
  if (mode == "depth" || mode == "heatmap-depth") opt.view = tindrel::View::Depth;
  for (int frame_no = 0; frame_no < frames; ++frame_no) {
    const long long baseline = g_current.load();
    const long long allocations = g_allocations.load();
    g_peak = baseline;
    engine.scan(view, opt, pool);
    const long long peak = g_peak.load() - baseline;
    std::printf(
        "%s %ux%u %s factor %u, %u threads, frame %d: peak %lld bytes above baseline "
        "(%.2f x the frame), held after it %zu bytes (%.2f x the frame), heap "
        "%lld, %lld allocations\n",
        photo.c_str(), w, h, mode.c_str(), factor, pool.concurrency(), frame_no + 1, peak,
        static_cast<double>(peak) / frame, engine.memory_bytes(),
        static_cast<double>(engine.memory_bytes()) / frame, g_current.load() - before_pool,
        g_allocations.load() - allocations);
  }
  std::free(rgb);
  return 0;
}
