// Reading PNG and JPEG files into packed RGB frames, and writing frames as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::tool {

// A packed 8-bit RGB frame in the library's layout.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // 3 * width * height bytes
};

// Decodes the PNG or JPEG file at `path` (told apart by content, not by name). Throws
// ToolError naming the file when it cannot be read, is neither format, is truncated or corrupt.
Frame read_image(const std::string& path);

// Writes `frame` to `path` as an 8-bit truecolour PNG. Throws ToolError on failure.
void write_png(const std::string& path, const Frame& frame);

}  // namespace quorvane::tool
