// A zero-filled two-dimensional array stored row by row, with bounds-tested access: the
// drawings, depths and integral images are kept in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"

namespace quorvane::common {

// A two-dimensional array indexed row first ([y][x]) and stored row by row, zero-filled when
// created. Element access through at() is bounds-tested.
template <class T>
class Array2D {
 public:
  Array2D() = default;
  Array2D(std::uint32_t rows, std::uint32_t cols)
      : rows_(rows),
        cols_(cols),
        data_(make_zeroed<T>(static_cast<std::uint64_t>(rows) * cols, __FILE__, __LINE__)) {}

  std::uint32_t rows() const noexcept { return rows_; }
  std::uint32_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }

  T& at(std::uint32_t y, std::uint32_t x) {
    QV_CHECK_MSG(y < rows_ && x < cols_, "index [" << y << "][" << x << "] outside an array of "
                                                   << rows_ << " x " << cols_);
    return data_[static_cast<std::size_t>(y) * cols_ + x];
  }
  const T& at(std::uint32_t y, std::uint32_t x) const {
    return const_cast<Array2D*>(this)->at(y, x);
  }

  std::span<T> row(std::uint32_t y) {
    QV_CHECK_MSG(y < rows_, "row " << y << " outside an array of " << rows_ << " rows");
    return {data_.data() + static_cast<std::size_t>(y) * cols_, cols_};
  }
  std::span<const T> row(std::uint32_t y) const { return const_cast<Array2D*>(this)->row(y); }

  T* data() noexcept { return data_.data(); }
  const T* data() const noexcept { return data_.data(); }
  std::span<T> values() noexcept { return data_; }
  std::span<const T> values() const noexcept { return data_; }

  // Largest and smallest element; the array must not be empty.
  T max() const {
    QV_CHECK_MSG(!data_.empty(), "maximum of an empty array");
    return *std::max_element(data_.begin(), data_.end());
  }
  T min() const {
    QV_CHECK_MSG(!data_.empty(), "minimum of an empty array");
    return *std::min_element(data_.begin(), data_.end());
  }


 private:
  std::uint32_t rows_ = 0;
  std::uint32_t cols_ = 0;
  std::vector<T> data_;
};

}  // namespace quorvane::common
