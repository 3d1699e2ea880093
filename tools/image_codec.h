// Reading PNG and JPEG images into packed RGB frames, and writing frames as PNG or JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tool {

// A packed 8-bit RGB frame in the library's layout.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // 3 * width * height bytes
};

// The name "-" stands for standard input or output.
inline constexpr std::string_view kStdio = "-";

// How a path is named in messages ("-" is standard input or output).
std::string display_name(std::string_view path, bool output = false);

struct ReadOptions {
  // Turn JPEGs as their EXIF orientation says, so the frame is the picture as seen.
  bool orientation = true;
};

// Decodes the PNG or JPEG at `path` ("-": standard input), told apart by content, not by
// name. PNGs of any bit depth, palette, grey or alpha give their 8-bit RGB; CMYK and YCCK
// JPEGs are converted to RGB. Throws ToolError naming the file when it cannot be read, is
// neither format, is truncated or corrupt.
Frame read_image(const std::string& path, ReadOptions options = {});

enum class ImageFormat { Png, Jpeg };

// JPEG for names ending in .jpg or .jpeg (any letter case), otherwise PNG.
ImageFormat format_for(std::string_view path);

struct WriteOptions {
  int jpeg_quality = 90;  // 1…100
};

// Writes `frame` to `path` ("-": standard output) in the format its name asks for: an 8-bit
// truecolour PNG or a 4:4:4 JPEG. Throws ToolError on failure.
void write_image(const std::string& path, const Frame& frame, WriteOptions options = {});

// The bytes of a file, or of standard input for "-". Throws ToolError naming it on failure.
std::vector<std::uint8_t> read_all(const std::string& path);

// Writes `bytes` to `path`, or to standard output for "-". Throws ToolError on failure.
void write_all(const std::string& path, const void* bytes, std::size_t length);

}  // namespace quorvane::tool
