// The debug dump's writer in builds without a PNG codec: nothing is written.
#include "common/png_writer.h"

namespace quorvane::common {

bool write_png_rgb(const std::string&, std::uint32_t, std::uint32_t,
                   std::span<const std::uint8_t>) noexcept {
  return false;
}

}  // namespace quorvane::common
