// A real photo through the exported functions: the committed portrait scanned with OpenCV's
// frontal-face cascade.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "heatmap/palette_data.h"
#include "png_read.h"
#include "quorvane/quorvane.h"
#include "support/peers.h"

namespace {

struct Freer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

TEST(RealFrameTest, PortraitBecomesAPlasmaPicture) {
  const std::string cascade =
      std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/haarcascade_frontalface_default.xml";
  if (!std::filesystem::exists(cascade)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  std::uint32_t w = 0, h = 0;
  const std::string photo = std::string(QUORVANE_TEST_DATA_DIR) + "/astronaut_640x480.png";
  std::unique_ptr<std::uint8_t, Freer> frame(read_png_rgb(photo.c_str(), &w, &h));
  ASSERT_TRUE(frame) << photo;
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 480u);

  testing::internal::CaptureStdout();
  HaarClassifier* face = classifier_new(cascade.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(face, nullptr) << quorvane_last_error();
  std::vector<std::uint8_t> out(3u * w * h);
  scan_image(face, w, h, frame.get(), out.data(), out.size(), 4, false);
  ASSERT_EQ(quorvane_last_error(), nullptr) << quorvane_last_error();
  quorvane_classifier_free(face);

  // The plasma table's colours as 8-bit samples (each component · 256, cut to 0…255): the
  // published table alone, so that no second copy of the library's code is in this process.
  const auto sample = [](double v) { return v >= 255.0 / 256.0 ? 255 : static_cast<int>(v * 256.0); };
  std::set<std::tuple<int, int, int>> palette, used;
  for (const auto& c : quorvane::heatmap::kPlasmaColors)
    palette.insert({sample(c.r), sample(c.g), sample(c.b)});
  for (std::size_t i = 0; i < out.size(); i += 3) {
    const std::tuple<int, int, int> px{out[i], out[i + 1], out[i + 2]};
    ASSERT_TRUE(palette.count(px)) << "pixel " << i / 3 << " is not a plasma colour";
    used.insert(px);
  }
  // A face gives a structured response, not a flat picture.
  EXPECT_GT(used.size(), 100u);

  // Kept next to the test binary for a look (the README's picture is made from it).
  if (const char* dir = std::getenv("QUORVANE_RENDER_DIR")) {
    const std::string path = std::string(dir) + "/astronaut_heatmap.rgb";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(out.data(), 1, out.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace
