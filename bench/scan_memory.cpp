// Peak heap memory of one scan_image call above what was allocated before it, counted by
// replacing the global allocation functions (which the library's allocations go through too).
//   build/bench/scan_memory [PHOTO] [MIN_FACE_FACTOR]
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "heap_counter.h"
#include "png_read.h"
#include "quorvane/quorvane.h"

int main(int argc, char** argv) {
  const std::string photo = argc > 1 ? argv[1] : "astronaut_640x480.png";
  const unsigned long factor = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + photo;
  std::uint32_t w = 0, h = 0;
  std::uint8_t* rgb = read_png_rgb(path.c_str(), &w, &h);
  HaarClassifier* c =
      classifier_new(QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml");
  if (rgb == nullptr || c == nullptr) return 1;
  std::vector<std::uint8_t> out(3ull * w * h);
  const long long baseline = g_current.load();
  g_peak = baseline;
  scan_image(c, w, h, rgb, out.data(), out.size(), factor, false);
  const long long peak = g_peak.load() - baseline;
  const double frame = 3.0 * w * h;
  std::printf("%s %ux%u min_face_factor %lu: peak %lld bytes above baseline = %.2f x the frame\n",
              photo.c_str(), w, h, factor, peak, static_cast<double>(peak) / frame);
  quorvane_classifier_free(c);
  std::free(rgb);
  return 0;
}
