// The detector scan's image side against OpenCV: the grey conversion, the resize and the
// integral images, with hand-worked rotated sums and window normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/frame_view.h"
#include "detector_peer.h"
#include "support/forced_kernel.h"
#include "tindrel/detector_image.h"
#include "support/peers.h"

namespace quorvane::tindrel::detector {
namespace {

using quorvane::testing::read_raw;
using quorvane::testing::run_peer;
using quorvane::testing::temp_path;
using quorvane::testing::write_raw;

common::GreyImage random_grey(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  common::GreyImage g(w, h);
  for (auto& s : g.samples()) s = static_cast<std::uint8_t>(rng() & 0xFF);
  return g;
}

common::FrameView grey_view(const common::GreyImage& g) {
  return {g.samples().data(), static_cast<std::ptrdiff_t>(g.width()), g.width(), g.height(),
          common::PixelFormat::Grey};
}

TEST(DetectorGrey, MatchesOpenCvOnEveryLayout) {
  constexpr std::uint32_t w = 64, h = 48;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() & 0xFF);
  rgb[0] = rgb[1] = rgb[2] = 255;  // the largest sum
  const std::string in = temp_path("grey_in.raw"), out = temp_path("grey_out.raw");
  write_raw(in, w, h, 3, rgb.data());
  if (!run_peer("grey " + in + " " + out)) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
  const auto expected = read_raw(out).data;

  // The same pixels in every layout, the bottom-up one through a negative stride.
  struct Layout {
    common::PixelFormat format;
    unsigned order[4];  // source channel of each byte: 0 R, 1 G, 2 B, 3 alpha
    bool bottom_up;
  };
  const Layout layouts[] = {{common::PixelFormat::Rgb, {0, 1, 2}, false},
                            {common::PixelFormat::Bgr, {2, 1, 0}, false},
                            {common::PixelFormat::Rgba, {0, 1, 2, 3}, false},
                            {common::PixelFormat::Bgra, {2, 1, 0, 3}, true}};
  for (const Layout& l : layouts) {
    const unsigned bpp = common::bytes_per_pixel(l.format);
    std::vector<std::uint8_t> buf(std::size_t{w} * h * bpp);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (unsigned k = 0; k < bpp; ++k) {
          const std::size_t src = (std::size_t{y} * w + x) * 3;
          const std::uint32_t row = l.bottom_up ? h - 1 - y : y;
          buf[(std::size_t{row} * w + x) * bpp + k] =
              l.order[k] == 3 ? static_cast<std::uint8_t>(x * 7) : rgb[src + l.order[k]];
        }
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(w * bpp);
    const common::FrameView v{l.bottom_up ? buf.data() + (h - 1) * w * bpp : buf.data(),
                              l.bottom_up ? -stride : stride, w, h, l.format};
    const auto grey = grey_from_frame(v);
    EXPECT_TRUE(std::equal(grey.samples().begin(), grey.samples().end(), expected.begin()))
        << "format " << static_cast<int>(l.format);
  }
  const auto g = random_grey(5, 3, 1);
  const auto same = grey_from_frame(grey_view(g));
  EXPECT_TRUE(std::equal(g.samples().begin(), g.samples().end(), same.samples().begin()));
}

// Every implementation of the conversion, forced, against the formula pixel by pixel, in each
// layout, on rows whose length is no multiple of a vector.
TEST(DetectorGrey, EveryImplementationGivesTheFormula) {
  constexpr std::uint32_t w = 67, h = 5;
  std::mt19937 rng(11);
  const common::PixelFormat formats[] = {common::PixelFormat::Rgb, common::PixelFormat::Bgr,
                                         common::PixelFormat::Rgba, common::PixelFormat::Bgra,
                                         common::PixelFormat::Grey};
  for (const common::PixelFormat f : formats) {
    const unsigned bpp = common::bytes_per_pixel(f);
    const bool bgr = f == common::PixelFormat::Bgr || f == common::PixelFormat::Bgra;
    std::vector<std::uint8_t> px(std::size_t{w} * h * bpp);
    for (auto& v : px) v = static_cast<std::uint8_t>(rng() & 0xFF);
    px[0] = px[1] = px[2] = 255;
    std::vector<std::uint8_t> want(std::size_t{w} * h);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::uint8_t* p = px.data() + i * bpp;
      if (bpp == 1) {
        want[i] = p[0];
        continue;
      }
      const std::uint32_t r = p[bgr ? 2 : 0], g = p[1], b = p[bgr ? 0 : 2];
      want[i] = static_cast<std::uint8_t>((r * 9798u + g * 19235u + b * 3735u + 16384u) >> 15);
    }
    const common::FrameView v{px.data(), static_cast<std::ptrdiff_t>(w * bpp), w, h, f};
    quorvane::testing::for_each_usable(grey_choice(), [&](std::size_t) {
      const auto grey = grey_from_frame(v);
      EXPECT_TRUE(std::ranges::equal(grey.samples(), want)) << "format " << static_cast<int>(f);
    });
  }
}

TEST(DetectorResize, MatchesOpenCvOnRandomDownscales) {
  std::mt19937 rng(11);  // 32-bit draws
  for (int i = 0; i < 30; ++i) {
    const auto w = static_cast<std::uint32_t>(20 + rng() % 300);
    const auto h = static_cast<std::uint32_t>(20 + rng() % 300);
    const auto nw = static_cast<std::uint32_t>(1 + rng() % w);
    const auto nh = static_cast<std::uint32_t>(1 + rng() % h);
    const auto src = random_grey(w, h, static_cast<std::uint32_t>(i));
    const std::string in = temp_path("resize_in.raw"), out = temp_path("resize_out.raw");
    write_raw(in, w, h, 1, src.samples().data());
    if (!run_peer("resize " + in + " " + std::to_string(nw) + " " + std::to_string(nh) + " " + out))
      QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    const auto expected = read_raw(out).data;
    const auto got = resize_linear(src, nw, nh);
    ASSERT_TRUE(std::equal(got.samples().begin(), got.samples().end(), expected.begin(),
                           expected.end()))
        << w << " x " << h << " to " << nw << " x " << nh;
  }
}

TEST(DetectorResize, SameSizeIsACopy) {
  const auto src = random_grey(31, 17, 3);
  const auto got = resize_linear(src, 31, 17);
  EXPECT_TRUE(std::equal(got.samples().begin(), got.samples().end(), src.samples().begin()));
}

TEST(DetectorIntegrals, TiltedMatchesOpenCv) {
  for (const auto& [w, h] : {std::pair{17u, 13u}, std::pair{40u, 31u}, std::pair{3u, 29u}}) {
    const auto img = random_grey(w, h, w * h);
    const std::string in = temp_path("tilted_in.raw"), out = temp_path("tilted_out.raw");
    write_raw(in, w, h, 1, img.samples().data());
    if (!run_peer("tilted " + in + " " + out)) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    const auto raw = read_raw(out).data;
    std::vector<std::uint32_t> expected(raw.size() / 4);
    std::memcpy(expected.data(), raw.data(), raw.size());
    const auto ii = integrals(img, true);
    ASSERT_EQ(ii.tilted.size(), expected.size());
    EXPECT_TRUE(std::equal(ii.tilted.values().begin(), ii.tilted.values().end(), expected.begin()))
        << w << " x " << h;
  }
}

TEST(DetectorIntegrals, UprightSumsAndSquares) {
  const auto img = random_grey(9, 7, 5);
  const auto ii = integrals(img, false);
  EXPECT_TRUE(ii.tilted.empty());
  for (std::uint32_t y = 0; y <= 7; ++y)
    for (std::uint32_t x = 0; x <= 9; ++x) {
      std::uint32_t s = 0, q = 0;
      for (std::uint32_t py = 0; py < y; ++py)
        for (std::uint32_t px = 0; px < x; ++px) {
          s += img.get(px, py);
          q += std::uint32_t{img.get(px, py)} * img.get(px, py);
        }
      ASSERT_EQ(ii.sum.at(y, x), s) << x << ", " << y;
      ASSERT_EQ(ii.squares.at(y, x), q) << x << ", " << y;
    }
}

// The resize and the upright integral images made in pieces of rows and strips of columns
// (as threads make them), at a wider stride, give what the whole calls give; pieces of one row
// and strips of one column too.
TEST(DetectorIntegrals, PiecesGiveTheWholeImages) {
  struct Case {
    std::uint32_t sw, sh, w, h, rows, columns;
  };
  const Case cases[] = {{64, 48, 53, 40, 7, 16}, {31, 17, 20, 11, 1, 1}, {40, 30, 40, 30, 30, 41}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.w << " x " << k.h << ", rows " << k.rows);
    const auto src = random_grey(k.sw, k.sh, k.w);
    const auto whole = resize_linear(src, k.w, k.h);
    std::vector<std::uint8_t> px(std::size_t{k.w} * k.h, 0xAB);
    ResizeScratch scratch;
    for (std::uint32_t y = 0; y < k.h; y += k.rows)
      resize_linear_rows(src.samples().data(), k.sw, k.sh, px.data(), k.w, k.h, y,
                         std::min(k.h, y + k.rows), scratch);
    EXPECT_TRUE(std::ranges::equal(px, whole.samples()));
    const std::uint32_t stride = k.w + 4;
    std::vector<std::uint32_t> sum(std::size_t{stride} * (k.h + 1), 7u), sq = sum;
    for (std::uint32_t y = 0; y < k.h; y += k.rows)
      integral_rows(px.data(), k.w, y, std::min(k.h, y + k.rows), stride, sum.data(), sq.data());
    // Down the columns piece by piece of rows, top to bottom, each in strips.
    for (std::uint32_t y = 0; y < k.h; y += k.rows)
      for (std::uint32_t x = 0; x <= k.w; x += k.columns)
        integral_columns(y + 1, std::min(k.h, y + k.rows) + 1, x, std::min(k.w + 1, x + k.columns),
                         stride, sum.data(), sq.data());
    const auto ii = integrals(whole, false);
    for (std::uint32_t y = 0; y <= k.h; ++y)
      for (std::uint32_t x = 0; x <= k.w; ++x) {
        ASSERT_EQ(sum[std::size_t{y} * stride + x], ii.sum.at(y, x)) << x << ", " << y;
        ASSERT_EQ(sq[std::size_t{y} * stride + x], ii.squares.at(y, x)) << x << ", " << y;
      }
  }
}

// Every rotated rectangle that fits a small frame, against the pixels whose centres lie in it:
// the square with corners (x, y), (x + w, y + w), (x + w − h, y + w + h), (x − h, y + h), its
// upper-left edge included and its lower-right edges not.
TEST(DetectorIntegrals, TiltedRectangleSumsTheRotatedRectangle) {
  constexpr std::uint32_t n = 11;
  const auto img = random_grey(n, n, 9);
  const auto ii = integrals(img, true);
  int checked = 0;
  for (std::uint32_t h = 1; h < n; ++h)
    for (std::uint32_t w = 1; w < n; ++w)
      for (std::uint32_t x = h; x + w <= n; ++x)
        for (std::uint32_t y = 0; y + w + h <= n; ++y) {
          std::uint32_t expected = 0;
          for (std::uint32_t py = 0; py < n; ++py)
            for (std::uint32_t px = 0; px < n; ++px) {
              // Twice the centre's offset along the two sides.
              const double cx = px + 0.5 - x, cy = py + 0.5 - y;
              const double along_w = cx + cy, along_h = cy - cx;
              if (along_w >= 0 && along_w < 2.0 * w && along_h > 0 && along_h <= 2.0 * h)
                expected += img.get(px, py);
            }
          ASSERT_EQ(tilted_sum(ii.tilted, x, y, w, h), expected)
              << "(" << x << ", " << y << ", " << w << ", " << h << ")";
          ++checked;
        }
  EXPECT_GT(checked, 100);
}

// Windows whose inner pixels are known: their normalisation worked out by hand.
TEST(DetectorNorm, HandWorkedWindows) {
  struct Case {
    const char* what;
    std::uint32_t area, sum, squares;
    float factor;
    bool low_contrast;
  };
  const Case cases[] = {
      // 10, 20, 30, 40: n = 4·3000 − 100² = 2000, A·factor = 0.089.
      {"four levels", 4, 100, 3000, static_cast<float>(1.0 / std::sqrt(2000.0)), false},
      // Flat: n = 0 gives factor 1, and the window is too flat to run.
      {"flat", 4, 200, 10000, 1.0f, true},
      // 50, 50, 50, 51: n = 3, A·factor = 2.3.
      {"nearly flat", 4, 201, 10101, static_cast<float>(1.0 / std::sqrt(3.0)), true},
      // 8 × 10 and 8 × 40: n = 16·13600 − 400² = 57600, factor 1/240.
      {"two halves", 16, 400, 13600, static_cast<float>(1.0 / 240.0), false},
  };
  for (const Case& c : cases) {
    const WindowNorm n = window_norm(c.area, c.sum, c.squares);
    EXPECT_EQ(n.factor, c.factor) << c.what;
    EXPECT_EQ(n.low_contrast, c.low_contrast) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::tindrel::detector
