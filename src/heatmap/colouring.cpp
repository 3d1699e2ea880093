// Colouring palette indices: whole 64-bit words for the 3-byte layouts, one 4-byte copy a
// pixel for the 4-byte ones.
#include "heatmap/colouring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/check.h"
#include "common/parallel.h"

namespace quorvane::heatmap {
namespace {

// Writes the 3-byte entries of the n indices at `src` to `dst`.
void colour_3(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, const PixelTable& t) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight pixels fill three 64-bit words exactly. Assembling the words from entries packed in
    // the low bytes, and storing whole words, takes about half the time of byte-wise stores.
    const std::uint64_t* w = t.word.data();
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* s = src + i;
      const std::uint64_t c0 = w[s[0]], c1 = w[s[1]], c2 = w[s[2]], c3 = w[s[3]];
      const std::uint64_t c4 = w[s[4]], c5 = w[s[5]], c6 = w[s[6]], c7 = w[s[7]];
      const std::uint64_t w0 = c0 | c1 << 24 | c2 << 48;
      const std::uint64_t w1 = c2 >> 16 | c3 << 8 | c4 << 32 | c5 << 56;
      const std::uint64_t w2 = c5 >> 8 | c6 << 16 | c7 << 40;
      // Three stores of their own: staged in one array, the words were reloaded across two of
      // these stores, which stalls store forwarding and made the loop three times slower.
      std::memcpy(dst, &w0, 8);
      std::memcpy(dst + 8, &w1, 8);
      std::memcpy(dst + 16, &w2, 8);
      dst += 24;
    }
  }
  for (; i < n; ++i, dst += 3) std::memcpy(dst, t.entry[src[i]].data(), 3);
}

void colour_4(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, const PixelTable& t) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + 4 * i, t.entry[src[i]].data(), 4);
}

}  // namespace

PixelTable pixel_table(const Lut& lut, common::PixelFormat format) {
  QV_CHECK_MSG(lut.size() >= 256,
               "a table of " << lut.size() << " entries cannot colour 8-bit samples");
  QV_CHECK(format != common::PixelFormat::Grey);
  const bool bgr = format == common::PixelFormat::Bgr || format == common::PixelFormat::Bgra;
  PixelTable t;
  t.format = format;
  for (std::size_t v = 0; v < t.entry.size(); ++v) {
    const RgbColor c = lut[v];
    t.entry[v] = bgr ? std::array<std::uint8_t, 4>{c.b, c.g, c.r, 255}
                     : std::array<std::uint8_t, 4>{c.r, c.g, c.b, 255};
    t.word[v] = std::uint64_t{t.entry[v][0]} | std::uint64_t{t.entry[v][1]} << 8 |
                std::uint64_t{t.entry[v][2]} << 16;
  }
  return t;
}

void colour_rows(const common::GreyImage& indices, const PixelTable& table,
                 const PictureRows& out, std::uint32_t y0, std::uint32_t y1) {
  QV_CHECK(indices.width() == out.width && indices.height() == out.height);
  const std::uint32_t w = out.width;
  const bool four = common::bytes_per_pixel(table.format) == 4;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* src = indices.samples().data() + std::size_t{y} * w;
    std::uint8_t* dst = out.first_row + static_cast<std::ptrdiff_t>(y) * out.stride;
    if (four)
      colour_4(src, w, dst, table);
    else
      colour_3(src, w, dst, table);
  }
}

void colour_picture(const common::GreyImage& indices, const PixelTable& table,
                    const PictureRows& out, common::TaskRunner& runner) {
  const std::uint32_t h = out.height;
  const std::size_t bands = std::min<std::size_t>(h, std::size_t{4} * runner.concurrency());
  if (runner.concurrency() == 1 || bands <= 1) return colour_rows(indices, table, out, 0, h);
  common::run_tasks(runner, bands, [&](std::size_t i) {
    const auto first = static_cast<std::uint32_t>(h * i / bands);
    const auto end = static_cast<std::uint32_t>(h * (i + 1) / bands);
    colour_rows(indices, table, out, first, end);
  });
}

}  // namespace quorvane::heatmap
