// The caller's QuorvaneImage descriptions, checked against their buffers and turned into views
// of their rows from the top.
#include "lib/image_view.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/check.h"

namespace quorvane::lib {
namespace {

using common::PixelFormat;

// What checked_rows() found: `top` is the first byte of the picture's top row, and `stride` the
// signed step to the row below it, negative when the rows are stored bottom-up.
struct Rows {
  std::uint8_t* top;
  std::ptrdiff_t stride;
  PixelFormat format;
};

// The checks both directions share: the record's size, a known format, the stride and that the
// rows lie inside `length` bytes.
Rows checked_rows(const QuorvaneImage& img, const char* what, bool grey_allowed) {
  // Comes before the other fields are used: if the caller's record has another size, their offsets
  // cannot be relied on.
  QV_CHECK_MSG(img.struct_size == sizeof(QuorvaneImage), what << ": struct_size " << img.struct_size
                                                              << " is not sizeof(QuorvaneImage) ("
                                                              << sizeof(QuorvaneImage) << ")");
  // A single range test, which needs the format constants to be consecutive with GREY last;
  // lowering the upper bound to BGRA is then enough to refuse grey.
  const bool known = img.format >= QUORVANE_FORMAT_RGB &&
                     img.format <= (grey_allowed ? QUORVANE_FORMAT_GREY : QUORVANE_FORMAT_BGRA);
  QV_CHECK_MSG(known,
               what << ": format " << img.format << " is not one of "
                    << (grey_allowed ? "QUORVANE_FORMAT_RGB…GREY" : "QUORVANE_FORMAT_RGB…BGRA"));
  // An unknown bit fails rather than being ignored, so a caller learns that a requested flag has
  // no effect here.
  QV_CHECK_MSG((img.flags & ~std::uint32_t{QUORVANE_IMAGE_BOTTOM_UP}) == 0,
               what << ": unknown flags 0x" << std::hex << img.flags);
  // The size calculation below subtracts 1 from the height and needs it to be at least 1.
  QV_CHECK_MSG(img.width != 0 && img.height != 0,
               what << ": a " << img.width << " x " << img.height << " picture has no pixels");
  QV_CHECK_MSG(img.data != nullptr, what << ": data is NULL");

  const auto format = static_cast<PixelFormat>(img.format);
  const std::uint64_t row_bytes = std::uint64_t{img.width} * common::bytes_per_pixel(format);
  // The magnitude in unsigned arithmetic: negating INT64_MIN would overflow.
  const std::uint64_t magnitude = img.stride < 0 ? 0u - static_cast<std::uint64_t>(img.stride)
                                                 : static_cast<std::uint64_t>(img.stride);
  // A stride of 0 means packed rows, with no padding between them.
  const std::uint64_t pitch = img.stride == 0 ? row_bytes : magnitude;
  QV_CHECK_MSG(pitch >= row_bytes, what << ": a stride of " << img.stride
                                        << " bytes is shorter than a row of " << row_bytes);
  std::uint64_t last_row = 0, needed = 0;
  // The last row needs only its pixels, not a full pitch. For 4 x 3 RGB with a stride of 16,
  // row_bytes is 12, last_row is 32 and needed is 44, not 48. The PTRDIFF_MAX limit lets last_row
  // be used as a pointer offset.
  const bool overflow =
      __builtin_mul_overflow(std::uint64_t{img.height} - 1, pitch, &last_row) ||
      __builtin_add_overflow(last_row, row_bytes, &needed) ||
      needed > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  QV_CHECK_MSG(!overflow && needed <= img.length,
               what << ": " << img.length << " bytes are too small for " << img.height
                    << " rows of " << row_bytes << " bytes " << pitch << " bytes apart"
                    << (overflow ? std::string() : " (" + std::to_string(needed) + " bytes)"));

  auto* base = static_cast<std::uint8_t*>(img.data);
  // A negative stride and the flag mean the same thing, and both together do not cancel out. In
  // either case `data` is the lowest address of the buffer, not the top row.
  const bool bottom_up = img.stride < 0 || (img.flags & QUORVANE_IMAGE_BOTTOM_UP) != 0;
  const auto step = static_cast<std::ptrdiff_t>(pitch);
  if (!bottom_up) return {base, step, format};
  // The top row is the last in memory. In the 4 x 3 example with a stride of 16, top is base + 32
  // and the step is -16, so row 2 lands on base.
  return {base + static_cast<std::ptrdiff_t>(last_row), -step, format};
}

}  // namespace

// The view points into the caller's buffer and copies nothing, so that memory must outlive it.
common::FrameView input_view(const QuorvaneImage* image) {
  QV_CHECK_MSG(image != nullptr, "the input image is NULL");
  const Rows r = checked_rows(*image, "input image", true);
  return {r.top, r.stride, image->width, image->height, r.format};
}

// Grey is refused here, since the picture written is a coloured one.
PictureView output_view(const QuorvaneImage& image, std::uint32_t width, std::uint32_t height) {
  const Rows r = checked_rows(image, "output image", false);
  QV_CHECK_MSG(image.width == width && image.height == height,
               "output image: " << image.width << " x " << image.height
                                << " is not the input's size, " << width << " x " << height);
  return {r.top, r.stride, width, height, r.format};
}

void copy_as_rgb(const common::FrameView& frame, std::span<std::uint8_t> rgb) {
  // The size must match exactly, because the loops below advance `out` with no further bounds
  // check.
  QV_CHECK(rgb.size() == std::size_t{3} * frame.width * frame.height);
  std::uint8_t* out = rgb.data();
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* p = frame.row(y);
    switch (frame.format) {
      case PixelFormat::Rgb:
        std::memcpy(out, p, std::size_t{3} * frame.width);
        out += std::size_t{3} * frame.width;
        break;
      case PixelFormat::Bgr:
      case PixelFormat::Bgra: {
        // Both store blue first, so bytes 0 and 2 are swapped. The step of 3 or 4 bytes is what
        // skips the alpha of BGRA.
        const unsigned bpp = common::bytes_per_pixel(frame.format);
        for (std::uint32_t x = 0; x < frame.width; ++x, p += bpp, out += 3) {
          out[0] = p[2];
          out[1] = p[1];
          out[2] = p[0];
        }
        break;
      }
      // The colours are already in order; copying 3 of every 4 bytes drops the alpha.
      case PixelFormat::Rgba:
        for (std::uint32_t x = 0; x < frame.width; ++x, p += 4, out += 3) std::memcpy(out, p, 3);
        break;
      case PixelFormat::Grey:
        for (std::uint32_t x = 0; x < frame.width; ++x, ++p, out += 3)
          out[0] = out[1] = out[2] = *p;
        break;
    }
  }
}

}  // namespace quorvane::lib
