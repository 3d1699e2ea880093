#pragma once

#include <cstdint>

#include "common/image.h"

namespace quorvane::common {

// Resizes a grey image with the Catmull-Rom cubic filter: a vertical pass to an 8-bit
// intermediate, then a horizontal pass, all in 32-bit floats. The exact order of operations
// is part of the output: a sample that differs by one changes which weak classifiers fire.
GreyImage resize_catmull_rom(const GreyImage& src, std::uint32_t new_width,
                             std::uint32_t new_height);

}  // namespace quorvane::common
