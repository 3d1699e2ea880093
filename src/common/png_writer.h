// Writes the debug dump's PNG pictures, through a temporary file renamed into place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvane::common {

// Writes `pixels` (3·width·height bytes, packed RGB) as an 8-bit truecolour PNG at `path`.
// The file is written under a temporary name in the same folder and renamed into place, so a
// link planted at `path` is replaced rather than followed and no reader sees half a file.
// Returns false, leaving no file behind, when anything fails.
bool write_png_rgb(const std::string& path, std::uint32_t width, std::uint32_t height,
                   std::span<const std::uint8_t> pixels) noexcept;

}  // namespace quorvane::common
