// The depth cover: running maxima along the rows, then down the columns, each in place.
#include "tindrel/depth_cover.h"

#include <algorithm>
#include <type_traits>

#include "common/buffer.h"
#include "common/parallel.h"

namespace quorvane::tindrel {
namespace {

// Grown to exactly what is asked (a doubled capacity would count as memory unused).
template <class T>
void size_exactly(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    std::vector<T> fresh;
    common::resize_checked(fresh, n, __FILE__, __LINE__);
    std::copy(v.begin(), v.end(), fresh.begin());
    v.swap(fresh);
    return;
  }
  v.resize(n);
}

// The running maximum over `len` by doubling: after steps of 1, 2, 4, … each value is the
// largest over the largest power of two k ≤ len cells ending at it, and a last step of
// len − k (≤ k) joins two such runs into one of len. `step(d)` sets each value at index i ≥ d
// to the larger of it and the one d before it, reading only values not yet set (from the
// end), so each step needs no scratch.
template <class Step>
void doubling(std::uint32_t len, Step step) {
  std::uint64_t k = 1;
  for (; 2 * k <= len; k *= 2) step(static_cast<std::uint32_t>(k));
  if (len > k) step(static_cast<std::uint32_t>(len - k));
}

template <class T>
void max_into(T* __restrict dst, const T* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
}

}  // namespace

void StageCounts::resize(std::size_t n, bool wide) {
  if (wide != wide_) {
    std::vector<std::uint8_t>().swap(bytes_);
    std::vector<std::int32_t>().swap(words_);
    wide_ = wide;
  }
  size_ = 0;
  if (wide_)
    size_exactly(words_, n);
  else
    size_exactly(bytes_, n);
  size_ = n;
}

void StageCounts::release() noexcept {
  std::vector<std::uint8_t>().swap(bytes_);
  std::vector<std::int32_t>().swap(words_);
  size_ = 0;
}

void StageCounts::zero(std::size_t from, std::size_t to) noexcept {
  if (wide_)
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(from),
              words_.begin() + static_cast<std::ptrdiff_t>(to), 0);
  else
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
              bytes_.begin() + static_cast<std::ptrdiff_t>(to), std::uint8_t{0});
}

StageCountsOut StageCounts::out() noexcept {
  if (size_ == 0) return {};
  return {wide_ ? static_cast<void*>(words_.data()) : static_cast<void*>(bytes_.data()), wide_};
}

std::size_t StageCounts::bytes() const noexcept {
  return bytes_.capacity() + words_.capacity() * sizeof(std::int32_t);
}

template <class T>
void running_max_rows(T* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    T* r = v + std::size_t{y} * cols;
    doubling(len, [&](std::uint32_t d) {
      for (std::uint32_t x = cols; x-- > d;) r[x] = std::max(r[x], r[x - d]);
    });
  }
}

template <class T>
void running_max_columns(T* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len) {
  doubling(len, [&](std::uint32_t d) {
    for (std::uint32_t y = rows; y-- > d;)
      max_into(v + std::size_t{y} * cols, v + std::size_t{y - d} * cols, cols);
  });
}

template void running_max_rows(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void running_max_rows(std::int32_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void running_max_columns(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void running_max_columns(std::int32_t*, std::uint32_t, std::uint32_t, std::uint32_t);

namespace {

// The cover of one level: its rows (each padded with zeros to the level's width, so that a
// window ending past the positions takes those that exist, and run along by cw) in pieces of
// rows, then its columns (run down by ch) in strips; either may go on many threads, as every
// row and every strip stands alone.
template <class T>
void cover(const T* src, std::uint32_t x_range, std::uint32_t y_range, std::uint32_t width,
           std::uint32_t height, std::uint32_t cw, std::uint32_t ch, T* dst,
           common::TaskRunner& runner) {
  const std::uint32_t xs = std::min(x_range, width);
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(width, 1));
  common::parallel_for(runner, height, grain, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      T* row = dst + y * width;
      std::fill_n(row, width, T{0});
      if (y < y_range) std::copy_n(src + y * x_range, xs, row);
    }
    running_max_rows(dst + y0 * width, static_cast<std::uint32_t>(y1 - y0), width, cw);
  });
  constexpr std::size_t kStrip = 256;
  const std::size_t strips = (std::size_t{width} + kStrip - 1) / kStrip;
  common::parallel_for(runner, strips, 1, [&](std::size_t s0, std::size_t s1) {
    const std::size_t c0 = s0 * kStrip, c1 = std::min<std::size_t>(width, s1 * kStrip);
    doubling(ch, [&](std::uint32_t d) {
      for (std::uint32_t y = height; y-- > d;)
        max_into(dst + std::size_t{y} * width + c0, dst + std::size_t{y - d} * width + c0, c1 - c0);
    });
  });
}

}  // namespace

void cover_depth(const StageCounts& positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 StageCounts& out, common::TaskRunner& runner) {
  out.resize(std::size_t{width} * height, positions.wide());
  positions.visit([&]<class T>(const T* src) {
    out.visit([&]<class U>(U* dst) {
      if constexpr (std::is_same_v<T, U>)
        cover(src, x_range, y_range, width, height, cw, ch, dst, runner);
    });
  });
}

void cover_depth(const std::uint8_t* positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 std::uint8_t* out, common::TaskRunner& runner) {
  cover(positions, x_range, y_range, width, height, cw, ch, out, runner);
}

void cover_depth(const StageCounts& positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 StageCounts& out) {
  common::SerialRunner serial;
  cover_depth(positions, x_range, y_range, width, height, cw, ch, out, serial);
}

}  // namespace quorvane::tindrel
