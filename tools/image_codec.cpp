#include "image_codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli_options.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!f) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  // A directory opens fine on Linux and fails only here.
  if (std::ferror(f.get())) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
  return bytes;
}

void check_size(const std::string& path, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    throw ToolError(path + ": a " + std::to_string(width) + " x " + std::to_string(height) +
                    " image is outside the 1 to " + std::to_string(kMaxSide) +
                    " pixels a side the tool handles");
  }
}

Frame decode_png(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) throw ToolError(path + ": out of memory");
  const auto fail = [&](int err) {
    return ToolError(path + ": truncated or corrupt PNG (" + spng_strerror(err) + ")");
  };
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) throw fail(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) throw fail(err);
  check_size(path, ihdr.width, ihdr.height);
  std::size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) throw fail(err);
  Frame frame{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  // Alpha and 16-bit samples are dropped to 8-bit RGB, which is all the scan looks at.
  if (int err = spng_decode_image(ctx.get(), frame.rgb.data(), size, SPNG_FMT_RGB8, 0)) {
    throw fail(err);
  }
  return frame;
}

Frame decode_jpeg(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), &tjDestroy);
  if (!tj) throw ToolError(path + ": cannot start the JPEG decoder");
  const auto fail = [&] {
    return ToolError(path + ": truncated or corrupt JPEG (" + tjGetErrorStr2(tj.get()) + ")");
  };
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    throw fail();
  }
  check_size(path, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  Frame frame{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
              std::vector<std::uint8_t>(std::size_t{3} * static_cast<std::size_t>(width) *
                                        static_cast<std::size_t>(height))};
  // Warnings count as failures too: a JPEG cut short decodes "successfully" with a warning
  // and a grey lower part, whose heatmap would be misleading.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), frame.rgb.data(), width, 0, height,
                    TJPF_RGB, 0) != 0) {
    throw fail();
  }
  return frame;
}

}  // namespace

Frame read_image(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  static constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof kPngMagic && std::memcmp(bytes.data(), kPngMagic, 8) == 0) {
    return decode_png(path, bytes);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return decode_jpeg(path, bytes);
  }
  throw ToolError(path + ": not a PNG or JPEG file");
}

void write_png(const std::string& path, const Frame& frame) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!ctx) throw ToolError(path + ": out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // With zlib's default level and every row filter tried, encoding took three quarters of a
  // render; level 3 with the "up" filter is four to six times faster for files ~15% larger.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  spng_ihdr ihdr{};
  ihdr.width = frame.width;
  ihdr.height = frame.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int err = spng_set_ihdr(ctx.get(), &ihdr);
  if (err == 0) {
    err = spng_encode_image(ctx.get(), frame.rgb.data(), frame.rgb.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  }
  std::size_t length = 0;
  std::unique_ptr<void, decltype(&std::free)> png(
      err == 0 ? spng_get_png_buffer(ctx.get(), &length, &err) : nullptr, &std::free);
  if (err != 0 || !png) {
    throw ToolError(path + ": cannot encode PNG (" + spng_strerror(err) + ")");
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(png.get(), 1, length, f) == length;
  const int saved_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    throw ToolError("cannot write " + path + ": " + std::strerror(written ? errno : saved_errno));
  }
}

}  // namespace quorvane::tool
