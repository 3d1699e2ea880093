// PNG through libspng and JPEG through libjpeg-turbo, with a JPEG's EXIF orientation applied
// on reading.
#include "image_codec.h"

#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "cli_options.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Turns encoded image bytes into packed RGB frames and back, and does the reading and writing
// behind both. On the way in, read_image loads the whole input, picks a decoder from its first
// bytes and, for a JPEG, may pass the result through the EXIF lookup and the pixel reordering. On
// the way out, write_image chooses the encoder from the name, builds the full file in memory and
// only then opens the destination. The helpers share no state: library handles live in
// unique_ptrs, so a throw frees them, and failures leave as ToolError carrying the display name.
// The size limit here is checked before a decoder allocates pixels.
void check_size(const std::string& name, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    throw ToolError(name + ": a " + std::to_string(width) + " x " + std::to_string(height) +
                    " image is outside the 1 to " + std::to_string(kMaxSide) +
                    " pixels a side the tool handles");
  }
}

Frame decode_png(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) throw ToolError(name + ": out of memory");
  const auto fail = [&](int err) {
    return ToolError(name + ": truncated or corrupt PNG (" + spng_strerror(err) + ")");
  };
  // The limits must be set before the header is read, because libspng applies them while parsing
  // it.
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) throw fail(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) throw fail(err);
  check_size(name, ihdr.width, ihdr.height);
  std::size_t size = 0;
  // The buffer size comes from libspng for the same RGB8 format that the decode call uses, so the
  // two must be changed together.
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) throw fail(err);
  Frame frame{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  // Alpha and 16-bit samples are dropped to 8-bit RGB, which is all the scan looks at.
  if (int err = spng_decode_image(ctx.get(), frame.rgb.data(), size, SPNG_FMT_RGB8, 0)) {
    throw fail(err);
  }
  return frame;
}

// The cast to 16 bits is explicit because the shifts are done in int. Bytes 01 12 give 0x0112
// big-endian and 0x1201 little-endian. The caller must ensure that two bytes are readable.
std::uint16_t get16(const std::uint8_t* p, bool big_endian) {
  return static_cast<std::uint16_t>(big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}
// Each byte is widened to unsigned 32 bits before shifting, since a byte of 0x80 or more shifted
// left by 24 would overflow a signed int. The caller must ensure that four bytes are readable.
std::uint32_t get32(const std::uint8_t* p, bool big_endian) {
  return big_endian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | p[3]
                    : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                          (std::uint32_t{p[1]} << 8) | p[0];
}

// The orientation tag (1…8) of the first EXIF segment's first image directory, if any. A
// malformed segment is ignored: the picture is then taken as stored.
std::optional<int> exif_orientation(const std::vector<std::uint8_t>& jpeg) {
  std::size_t at = 2;  // after SOI
  // Each pass needs four bytes: 0xff, the marker and a two-byte length. Anything else ends the
  // walk and no orientation is reported.
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xda || marker == 0xd9) break;  // image data or end: no more metadata
    const std::size_t length = get16(&jpeg[at + 2], true);
    // The length counts its own two bytes but not the marker, so a value below 2 is malformed. The
    // second test keeps the whole segment inside the file, which the reads below rely on.
    if (length < 2 || at + 2 + length > jpeg.size()) break;
    const std::uint8_t* seg = &jpeg[at + 4];
    const std::size_t n = length - 2;
    // The 14 bytes are the six of the identifier plus the eight of the TIFF header, so the header
    // reads below stay in the segment.
    if (marker == 0xe1 && n >= 14 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
      const std::uint8_t* tiff = seg + 6;
      const std::size_t tn = n - 6;
      const bool be = tiff[0] == 'M' && tiff[1] == 'M';
      if (!be && !(tiff[0] == 'I' && tiff[1] == 'I')) return std::nullopt;
      if (get16(tiff + 2, be) != 42) return std::nullopt;
      const std::uint32_t ifd = get32(tiff + 4, be);
      // Offsets count from the TIFF header. Testing ifd > tn first keeps the unsigned subtraction
      // from wrapping, and the remainder must hold the two-byte entry count.
      if (ifd > tn || tn - ifd < 2) return std::nullopt;
      const std::size_t entries = get16(tiff + ifd, be);
      for (std::size_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the count: tag at 0, type at 2, value at 8. With ifd =
        // 8, entry 0 starts at 10 and entry 1 at 22. The count comes from the file, so the bound
        // is checked again for each entry.
        const std::size_t e = ifd + 2 + 12 * i;
        if (e + 12 > tn) return std::nullopt;
        // Type 3 is a 16-bit value, which sits in the first two bytes of the value field in either
        // byte order. That is why 16 bits are read at offset 8.
        if (get16(tiff + e, be) == 0x0112 && get16(tiff + e + 2, be) == 3) {
          const int v = get16(tiff + e + 8, be);
          return v >= 1 && v <= 8 ? std::optional<int>(v) : std::nullopt;
        }
      }
      return std::nullopt;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// The picture as seen from the stored one and its EXIF orientation (TIFF's numbering: 2
// mirrors, 3 turns half round, 6 turns a quarter clockwise, 8 a quarter anticlockwise, 5 and 7
// are the mirrored quarter turns).
Frame oriented(const Frame& s, int orientation) {
  if (orientation == 1) return s;
  // Orientations 5 to 8 exchange the axes, so the result is h wide and w high.
  const bool swap = orientation >= 5;
  const std::uint32_t w = s.width, h = s.height;
  Frame d{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(s.rgb.size())};
  for (std::uint32_t y = 0; y < d.height; ++y) {
    for (std::uint32_t x = 0; x < d.width; ++x) {
      // The loop walks the destination and looks up the stored pixel for each position, so every
      // output pixel is written exactly once. For a 4 x 2 picture with orientation 6 the result is
      // 2 x 4: its (0, 0) comes from stored (0, 1), the bottom left, and its (1, 0) from stored
      // (0, 0).
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&d.rgb[3 * (std::size_t{y} * d.width + x)],
                  &s.rgb[3 * (std::size_t{sy} * w + sx)], 3);
    }
  }
  return d;
}

Frame decode_jpeg(const std::string& name, const std::vector<std::uint8_t>& bytes,
                  ReadOptions options) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), &tjDestroy);
  if (!tj) throw ToolError(name + ": cannot start the JPEG decoder");
  // The message is read from the handle, so this must be called before another call on it can
  // replace the error.
  const auto fail = [&] {
    return ToolError(name + ": truncated or corrupt JPEG (" + tjGetErrorStr2(tj.get()) + ")");
  };
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    throw fail();
  }
  check_size(name, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  Frame frame{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
              std::vector<std::uint8_t>(3 * pixels)};
  // Warnings count as failures too: a JPEG cut short decodes "successfully" with a warning
  // and a grey lower part, whose heatmap would be misleading.
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    // The decoder gives CMYK as such files store it, inverted (255 is no ink), as Adobe's
    // applications write them; without colour management, R = C * K / 255 and so on.
    std::vector<std::uint8_t> cmyk(4 * pixels);
    // A pitch of 0 means rows without padding, which the flat indexing below and the Frame layout
    // both depend on.
    if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), cmyk.data(), width, 0, height,
                      TJPF_CMYK, 0) != 0) {
      throw fail();
    }
    for (std::size_t i = 0; i < pixels; ++i) {
      const unsigned k = cmyk[4 * i + 3];
      for (std::size_t c = 0; c < 3; ++c)
        frame.rgb[3 * i + c] = static_cast<std::uint8_t>((cmyk[4 * i + c] * k + 127) / 255);
    }
  } else if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), frame.rgb.data(), width, 0,
                           height, TJPF_RGB, 0) != 0) {
    throw fail();
  }
  if (options.orientation) {
    // The marker walk uses the original file bytes, not the decoded pixels. Without a usable tag
    // the frame is returned as stored.
    if (const auto o = exif_orientation(bytes)) return oriented(frame, *o);
  }
  return frame;
}

std::vector<std::uint8_t> encode_png(const std::string& name, const Frame& frame) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!ctx) throw ToolError(name + ": out of memory");
  // Encoding into libspng's own buffer is what makes spng_get_png_buffer available below.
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
  // One err runs through header, encoding and buffer retrieval: each step is taken only if the
  // previous one gave 0, and the first failure is the one reported.
  int err = spng_set_ihdr(ctx.get(), &ihdr);
  if (err == 0) {
    err = spng_encode_image(ctx.get(), frame.rgb.data(), frame.rgb.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  }
  std::size_t length = 0;
  // The retrieved buffer passes to the caller and comes from malloc, hence std::free as its
  // deleter.
  std::unique_ptr<void, decltype(&std::free)> png(
      err == 0 ? spng_get_png_buffer(ctx.get(), &length, &err) : nullptr, &std::free);
  if (err != 0 || !png) {
    throw ToolError(name + ": cannot encode PNG (" + spng_strerror(err) + ")");
  }
  const auto* p = static_cast<const std::uint8_t*>(png.get());
  return {p, p + length};
}

std::vector<std::uint8_t> encode_jpeg(const std::string& name, const Frame& frame, int quality) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) throw ToolError(name + ": cannot start the JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // 4:4:4: a heatmap's colour edges are as sharp as its brightness edges.
  const int rc = tjCompress2(tj.get(), frame.rgb.data(), static_cast<int>(frame.width), 0,
                             static_cast<int>(frame.height), TJPF_RGB, &jpeg, &size, TJSAMP_444,
                             quality, TJFLAG_ACCURATEDCT);
  // The library allocates the output through the pointer, so it is owned before rc is tested. A
  // failed compression then also releases whatever was allocated.
  const std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0) throw ToolError(name + ": cannot encode JPEG (" + tjGetErrorStr2(tj.get()) + ")");
  return {jpeg, jpeg + size};
}

}  // namespace

std::string display_name(std::string_view path, bool output) {
  if (path == kStdio) return output ? "standard output" : "standard input";
  return std::string(path);
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  const bool stdio = path == kStdio;
  // The deleter closes a file opened here but leaves stdin open. The unary plus turns the lambda
  // into a plain function pointer, giving both branches a common type.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(
      stdio ? stdin : std::fopen(path.c_str(), "rb"),
      stdio ? +[](std::FILE*) { return 0; } : &std::fclose);
  if (!f) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    // A short count means end of input or an error, told apart after the loop. A file of exactly
    // 65536 bytes takes a second read that returns 0, and an empty one yields an empty vector.
    if (n < sizeof chunk) break;
  }
  // A directory opens fine on Linux and fails only here.
  if (std::ferror(f.get())) {
    throw ToolError("cannot read " + display_name(path) + ": " + std::strerror(errno));
  }
  return bytes;
}

void write_all(const std::string& path, const void* bytes, std::size_t length) {
  if (path == kStdio) {
    // Flushing here brings out write errors that buffering would otherwise hide until exit.
    if (std::fwrite(bytes, 1, length, stdout) != length || std::fflush(stdout) != 0) {
      throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(bytes, 1, length, f) == length;
  // Closing may overwrite errno, so the write's error is kept first.
  const int saved_errno = errno;
  // fclose comes first in the condition so that the file is closed even after a failed write. Its
  // result matters because it flushes the remaining bytes.
  if (std::fclose(f) != 0 || !written) {
    throw ToolError("cannot write " + path + ": " + std::strerror(written ? errno : saved_errno));
  }
}

Frame read_image(const std::string& path, ReadOptions options) {
  const std::vector<std::uint8_t> bytes = read_all(path);
  const std::string name = display_name(path);
  static constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof kPngMagic && std::memcmp(bytes.data(), kPngMagic, 8) == 0) {
    return decode_png(name, bytes);
  }
  // The two start bytes plus the 0xff that opens the next marker.
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return decode_jpeg(name, bytes, options);
  }
  throw ToolError(name + ": not a PNG or JPEG file");
}

ImageFormat format_for(std::string_view path) {
  std::string lower(path);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg") ? ImageFormat::Jpeg
                                                              : ImageFormat::Png;
}

void write_image(const std::string& path, const Frame& frame, WriteOptions options) {
  const std::string name = display_name(path, true);
  // Encoding finishes before write_all opens the path, so a failed encode leaves an existing file
  // untouched. Standard output has no extension and therefore gets PNG.
  const std::vector<std::uint8_t> bytes = format_for(path) == ImageFormat::Jpeg
                                              ? encode_jpeg(name, frame, options.jpeg_quality)
                                              : encode_png(name, frame);
  write_all(path, bytes.data(), bytes.size());
}

}  // namespace quorvane::tool
