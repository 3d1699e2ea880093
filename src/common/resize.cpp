#include "common/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"

namespace quorvane::common {
namespace {

// The taps of one output sample: samples [first, first + weights.size()) of the input line.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
  float weight_sum = 0.0f;
};

float catmull_rom(float t) {
  const float a = std::fabs(t);
  if (a < 1.0f) return ((9.0f * ((a * a) * a) - 15.0f * (a * a)) + 6.0f) / 6.0f;
  if (a < 2.0f) return (((-3.0f * ((a * a) * a) + 15.0f * (a * a)) - 24.0f * a) + 12.0f) / 6.0f;
  return 0.0f;
}

// A float index held within [lo, hi]; NaN gives lo.
std::int64_t held_index(float v, std::int64_t lo, std::int64_t hi) {
  if (!(v > static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

// Filter taps of a pass from n_in to n_out samples. The weights depend only on the output
// index, so they are computed once per pass and shared by every row or column.
std::vector<Taps> make_taps(std::uint32_t n_in, std::uint32_t n_out) {
  std::vector<Taps> taps(n_out);
  if (n_out == 0) return taps;
  QV_CHECK_MSG(n_in > 0, "cannot resize an empty line of samples to " << n_out);
  const float ratio = static_cast<float>(n_in) / static_cast<float>(n_out);
  const float widened = std::max(ratio, 1.0f);
  const float support = 2.0f * widened;
  for (std::uint32_t o = 0; o < n_out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const std::int64_t left = held_index(std::floor(centre - support), 0, std::int64_t{n_in} - 1);
    const std::int64_t right = held_index(std::ceil(centre + support), left + 1, n_in);
    Taps& t = taps[o];
    t.first = static_cast<std::size_t>(left);
    t.weights.reserve(static_cast<std::size_t>(right - left));
    for (std::int64_t i = left; i < right; ++i) {
      const float w = catmull_rom(((static_cast<float>(i) - centre) + 0.5f) / widened);
      t.weights.push_back(w);
      t.weight_sum += w;
    }
  }
  return taps;
}

std::uint8_t to_sample(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

GreyImage resize_catmull_rom(const GreyImage& src, std::uint32_t new_width,
                             std::uint32_t new_height) {
  const std::uint32_t w = src.width();
  const std::uint32_t h = src.height();
  if (new_width == 0 || new_height == 0) return GreyImage(new_width, new_height);

  // Vertical pass: h rows to new_height rows, the width unchanged.
  GreyImage mid(w, new_height);
  {
    const auto taps = make_taps(h, new_height);
    const auto in = src.samples();
    const auto out = mid.samples();
    std::vector<float> acc = make_zeroed<float>(w, __FILE__, __LINE__);
    for (std::uint32_t o = 0; o < new_height; ++o) {
      const Taps& t = taps[o];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float wk = t.weights[k];
        const std::uint8_t* row = in.data() + (t.first + k) * w;
        for (std::uint32_t x = 0; x < w; ++x) acc[x] += wk * static_cast<float>(row[x]);
      }
      std::uint8_t* dst = out.data() + static_cast<std::size_t>(o) * w;
      for (std::uint32_t x = 0; x < w; ++x) dst[x] = to_sample(acc[x] / t.weight_sum);
    }
  }

  // Horizontal pass: w columns to new_width columns.
  GreyImage dst(new_width, new_height);
  {
    const auto taps = make_taps(w, new_width);
    const auto in = mid.samples();
    const auto out = dst.samples();
    for (std::uint32_t y = 0; y < new_height; ++y) {
      const std::uint8_t* row = in.data() + static_cast<std::size_t>(y) * w;
      std::uint8_t* drow = out.data() + static_cast<std::size_t>(y) * new_width;
      for (std::uint32_t o = 0; o < new_width; ++o) {
        const Taps& t = taps[o];
        float acc = 0.0f;
        for (std::size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * static_cast<float>(row[t.first + k]);
        drow[o] = to_sample(acc / t.weight_sum);
      }
    }
  }
  return dst;
}

}  // namespace quorvane::common
