// One scan_image call on a committed photo, for instruction counts under callgrind:
//   valgrind --tool=callgrind build/bench/scan_once astronaut_640x480.png 4
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"

// Decodes one photo, loads the cascade and repeats the same scan into one reused buffer, exiting
// with 2 for missing arguments and 1 for a failed load or a reported library error.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PHOTO MIN_FACE_FACTOR [REPEAT]\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(QUORVANE_TEST_DATA_DIR) + "/" + argv[1];
  std::uint32_t w = 0, h = 0;
  std::uint8_t* rgb = read_png_rgb(path.c_str(), &w, &h);
  if (rgb == nullptr) return 1;
  HaarClassifier* c =
      classifier_new(QUORVANE_OPENCV_CASCADES "/haarcascades/haarcascade_frontalface_default.xml");
  if (c == nullptr) return 1;
  std::vector<std::uint8_t> out(3ull * w * h);
  // Text that isn't a number becomes 0 here, and then no scan runs at all.
  const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
  for (int i = 0; i < repeat; ++i)
    scan_image(c, w, h, rgb, out.data(), out.size(), std::strtoul(argv[2], nullptr, 10), false);
  quorvane_classifier_free(c);
  std::free(rgb);
  // scan_image's result isn't checked in the loop, so failure shows only through the library's
  // last error.
  return quorvane_last_error() == nullptr ? 0 : 1;
}
