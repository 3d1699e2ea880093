#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace quorvane::common {

// Resizes one grey image to many sizes with the Catmull-Rom cubic filter: a vertical pass to an
// 8-bit intermediate, then a horizontal pass, all in 32-bit floats. The exact order of
// operations is part of the output (a sample that differs by one changes which weak classifiers
// fire): every sample is (Σ w·s) / (Σ w) with both sums accumulated in tap order from the left.
// The source is converted to floats once and the scratch buffers are reused across calls.
class CatmullRomResizer {
 public:
  explicit CatmullRomResizer(const GreyImage& src);

  // Resizes the source to new_width × new_height into `out` (reusing its storage).
  void resize(std::uint32_t new_width, std::uint32_t new_height, GreyImage& out);

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<float> src_;                // the source samples as floats
  std::vector<std::uint8_t> mid_;         // vertical pass result, new_height × width
  std::vector<std::uint8_t> mid_t_;       // its transpose, width × new_height
  std::vector<std::uint8_t> out_t_;       // horizontal pass on the transpose, new_width × new_height
  std::vector<float> acc_;
};

// One resize; see CatmullRomResizer.
GreyImage resize_catmull_rom(const GreyImage& src, std::uint32_t new_width,
                             std::uint32_t new_height);

}  // namespace quorvane::common
