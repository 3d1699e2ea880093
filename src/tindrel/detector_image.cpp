// The detector scan's image side, each step reproduced bit for bit: OpenCV's grey
// conversion, its exact bilinear resize, and the sum, squared-sum and rotated integral images.
#include "tindrel/detector_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/check.h"

namespace quorvane::tindrel::detector {

common::GreyImage grey_from_frame(const common::FrameView& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  common::GreyImage grey(w, h);
  std::uint8_t* out = grey.samples().data();
  const unsigned bpp = common::bytes_per_pixel(frame.format);
  QV_CHECK_MSG(bpp != 0, "unknown pixel format " << static_cast<int>(frame.format));
  const bool bgr = frame.format == common::PixelFormat::Bgr ||
                   frame.format == common::PixelFormat::Bgra;
  const unsigned r_at = bgr ? 2 : 0, b_at = bgr ? 0 : 2;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* p = frame.row(y);
    std::uint8_t* o = out + std::size_t{y} * w;
    if (frame.format == common::PixelFormat::Grey) {
      std::copy(p, p + w, o);
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x, p += bpp) {
      const std::uint32_t v = p[r_at] * 9798u + p[1] * 19235u + p[b_at] * 3735u + 16384u;
      o[x] = static_cast<std::uint8_t>(v >> 15);
    }
  }
  return grey;
}

namespace {

// Source index and 8-bit fixed-point weights (summing to 256) of every output index along one
// axis. The position is worked out in doubles and its fraction rounded half to even.
struct Taps {
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> w0, w1;
};

Taps linear_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.index.resize(dst);
  t.w0.resize(dst);
  t.w1.resize(dst);
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  for (std::uint32_t d = 0; d < dst; ++d) {
    const double fx = (d + 0.5) * scale - 0.5;
    const double fl = std::floor(fx);
    double frac = fx - fl;
    // |fl| ≤ src here, so the conversion is exact.
    std::int64_t s = static_cast<std::int64_t>(fl);
    if (s < 0) {
      s = 0;
      frac = 0.0;
    }
    if (s >= static_cast<std::int64_t>(src) - 1) {
      s = static_cast<std::int64_t>(src) - 1;
      frac = 0.0;
    }
    t.index[d] = static_cast<std::uint32_t>(s);
    t.w1[d] = static_cast<std::uint32_t>(std::nearbyint(frac * 256.0));
    t.w0[d] = 256u - t.w1[d];
  }
  return t;
}

}  // namespace

common::GreyImage resize_linear(const common::GreyImage& src, std::uint32_t width,
                                std::uint32_t height) {
  common::GreyImage out(width, height);
  if (width == 0 || height == 0) return out;
  const std::uint32_t sw = src.width(), sh = src.height();
  QV_CHECK_MSG(sw > 0 && sh > 0, "resize of an empty image to " << width << " x " << height);
  const Taps tx = linear_taps(sw, width), ty = linear_taps(sh, height);
  const std::uint8_t* in = src.samples().data();
  std::uint8_t* o = out.samples().data();
  std::vector<std::uint32_t> r0(width), r1(width);
  auto horizontal = [&](std::uint32_t sy, std::vector<std::uint32_t>& r) {
    const std::uint8_t* p = in + std::size_t{sy} * sw;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t s = tx.index[x];
      r[x] = p[s] * tx.w0[x] + p[std::min(s + 1, sw - 1)] * tx.w1[x];
    }
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t s = ty.index[y];
    horizontal(s, r0);
    horizontal(std::min(s + 1, sh - 1), r1);
    const std::uint32_t b0 = ty.w0[y], b1 = ty.w1[y];
    std::uint8_t* orow = o + std::size_t{y} * width;
    // 16 fraction bits in all (at most 255 · 2^16), rounded half up.
    for (std::uint32_t x = 0; x < width; ++x)
      orow[x] = static_cast<std::uint8_t>((r0[x] * b0 + r1[x] * b1 + 32768u) >> 16);
  }
  return out;
}

Integrals integrals(const common::GreyImage& image, bool want_tilted) {
  const std::uint32_t w = image.width(), h = image.height();
  Integrals r{common::Array2D<std::uint32_t>(h + 1, w + 1),
              common::Array2D<std::uint32_t>(h + 1, w + 1), {}};
  const std::uint8_t* px = image.samples().data();
  const std::size_t stride = std::size_t{w} + 1;
  std::uint32_t* s = r.sum.data();
  std::uint32_t* q = r.squares.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t run = 0, run_sq = 0;
    const std::uint8_t* p = px + std::size_t{y} * w;
    std::uint32_t* srow = s + (std::size_t{y} + 1) * stride;
    std::uint32_t* qrow = q + (std::size_t{y} + 1) * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      run += p[x];
      run_sq += std::uint32_t{p[x]} * p[x];
      srow[x + 1] = run + srow[x + 1 - stride];
      qrow[x + 1] = run_sq + qrow[x + 1 - stride];
    }
  }
  if (!want_tilted) return r;

  // T(X, Y) = T(X − 1, Y − 1) + T(X + 1, Y − 1) − T(X, Y − 2) + p(X − 1, Y − 1) + p(X − 1, Y − 2)
  // reaches h columns beyond either side of the image, so it runs on a widened buffer whose
  // pixels outside the image are zero.
  const std::int64_t pad = std::int64_t{h} + 1;
  const std::size_t wide = static_cast<std::size_t>(w + 1 + 2 * pad);
  std::vector<std::uint32_t> t((std::size_t{h} + 1) * wide, 0u);
  auto pix = [&](std::int64_t x, std::int64_t y) -> std::uint32_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return px[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
  };
  for (std::uint32_t y = 1; y <= h; ++y) {
    std::uint32_t* row = t.data() + std::size_t{y} * wide;
    const std::uint32_t* up = row - wide;
    const std::uint32_t* up2 = y >= 2 ? up - wide : nullptr;
    for (std::size_t i = 1; i + 1 < wide; ++i) {
      const std::int64_t X = static_cast<std::int64_t>(i) - pad;
      std::uint32_t v = up[i - 1] + up[i + 1] + pix(X - 1, y - 1);
      if (up2 != nullptr) v += pix(X - 1, std::int64_t{y} - 2) - up2[i];
      row[i] = v;
    }
  }
  r.tilted = common::Array2D<std::uint32_t>(h + 1, w + 1);
  for (std::uint32_t y = 0; y <= h; ++y)
    std::copy_n(t.data() + std::size_t{y} * wide + static_cast<std::size_t>(pad), w + 1,
                r.tilted.data() + std::size_t{y} * (std::size_t{w} + 1));
  return r;
}

}  // namespace quorvane::tindrel::detector
