// Colouring palette indices into pictures of every layout, width and row stride: each pixel
// its palette entry in the layout's byte order, and nothing written between rows.
#include "heatmap/colouring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "heatmap/heatmap.h"

namespace quorvane::heatmap {
namespace {

using common::PixelFormat;

TEST(ColouringTest, EveryLayoutWidthAndStride) {
  const Heatmap viridis(ColorMaps::Viridis);
  const struct {
    PixelFormat format;
    int r, g, b, a;  // byte offsets in a pixel; a = -1 without alpha
  } layouts[] = {{PixelFormat::Rgb, 0, 1, 2, -1},
                 {PixelFormat::Bgr, 2, 1, 0, -1},
                 {PixelFormat::Rgba, 0, 1, 2, 3},
                 {PixelFormat::Bgra, 2, 1, 0, 3}};
  common::ThreadPool pool(3);
  common::SerialRunner serial;
  // Widths 7, 8 and 9 lie around one group of eight pixels, and 23 is two groups plus seven. A pad
  // of 5 is no multiple of 3 or 4, so the stride is not a whole number of pixels.
  for (const auto& l : layouts)
    for (const std::uint32_t w : {1u, 7u, 8u, 9u, 23u})
      for (const std::uint32_t pad : {0u, 5u}) {
        SCOPED_TRACE("format " + std::to_string(static_cast<int>(l.format)) + ", width " +
                     std::to_string(w) + ", pad " + std::to_string(pad));
        constexpr std::uint32_t h = 5;
        common::GreyImage indices(w, h);
        // 37 is odd, so the first 256 values all differ, and the largest picture has 23 · 5 = 115
        // pixels: no two pixels of a picture share an index. For i = 7 the sum is 270, which wraps
        // to 14.
        for (std::size_t i = 0; i < indices.samples().size(); ++i)
          indices.samples()[i] = static_cast<std::uint8_t>(i * 37 + 11);
        const unsigned bpp = common::bytes_per_pixel(l.format);
        const std::size_t stride = std::size_t{bpp} * w + pad;
        const PixelTable table = pixel_table(viridis.lut(), l.format);
        for (common::TaskRunner* runner : {static_cast<common::TaskRunner*>(&serial),
                                           static_cast<common::TaskRunner*>(&pool)}) {
          // A new buffer for each runner, so the pool's run cannot pass on bytes the serial run
          // left behind. 0xEE marks bytes not written, and stride · h takes in the padding after
          // the last row too.
          std::vector<std::uint8_t> out(stride * h, 0xEE);
          colour_picture(indices, table, {out.data(), static_cast<std::ptrdiff_t>(stride), w, h},
                         *runner);
          for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
              const RgbColor c = viridis.lut()[indices.get(x, y)];
              const std::uint8_t* p = out.data() + y * stride + std::size_t{bpp} * x;
              ASSERT_EQ(p[l.r], c.r) << x << ", " << y;
              ASSERT_EQ(p[l.g], c.g) << x << ", " << y;
              ASSERT_EQ(p[l.b], c.b) << x << ", " << y;
              // Palette entries carry no alpha, so layouts that have the byte must get it filled
              // in as opaque.
              if (l.a >= 0) {
                ASSERT_EQ(p[l.a], 255) << x << ", " << y;
              }
            }
            for (std::uint32_t k = 0; k < pad; ++k)
              ASSERT_EQ(out[y * stride + std::size_t{bpp} * w + k], 0xEE) << "padding of row " << y;
          }
        }
      }
}

// An 8-bit index can be 255, so a table of 255 entries leaves one index without a colour.
TEST(ColouringTest, RefusesAShortTableAndTheGreyLayout) {
  EXPECT_THROW((void)pixel_table(Lut(255), PixelFormat::Rgb), common::InternalError);
  const Heatmap plasma(ColorMaps::Plasma);
  EXPECT_THROW((void)pixel_table(plasma.lut(), PixelFormat::Grey), common::InternalError);
}

}  // namespace
}  // namespace quorvane::heatmap
