// Stage counts per window position, and the depth: those counts spread over the pixels each
// window covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/task_runner.h"

namespace quorvane::tindrel {

// Where a scan writes how many stages each window position ran.
struct StageCountsOut {
  void* data = nullptr;
  bool wide = false;  // 32-bit counts, else bytes
  explicit operator bool() const noexcept { return data != nullptr; }
  void set(std::size_t i, std::size_t stages) const noexcept {
    if (wide)
      static_cast<std::int32_t*>(data)[i] = static_cast<std::int32_t>(stages);
    else
      static_cast<std::uint8_t*>(data)[i] = static_cast<std::uint8_t>(stages);
  }
};

// Stage counts are bytes while the cascade has at most 255 stages (they are most of the depth
// view's memory), 32-bit otherwise.
constexpr bool wide_stage_counts(std::size_t stages) noexcept { return stages > 255; }

class StageCounts {
 public:
  // Room for `n` counts; the values stay while the width does.
  void resize(std::size_t n, bool wide);
  void release() noexcept;
  // Byte counts only: trades their room with `room`, so that a buffer idle for a while can
  // hold them (resize() then reuses it) and be swapped back after. The counts are emptied.
  void swap_bytes(std::vector<std::uint8_t>& room) noexcept {
    bytes_.swap(room);
    size_ = 0;
  }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  bool wide() const noexcept { return wide_; }
  void zero(std::size_t from, std::size_t to) noexcept;
  StageCountsOut out() noexcept;
  std::size_t bytes() const noexcept;
  // Calls `f` with the counts as `std::uint8_t*` or `std::int32_t*`.
  template <class F>
  decltype(auto) visit(F&& f) {
    return wide_ ? f(words_.data()) : f(bytes_.data());
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return wide_ ? f(static_cast<const std::int32_t*>(words_.data()))
                 : f(static_cast<const std::uint8_t*>(bytes_.data()));
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::int32_t> words_;
  std::size_t size_ = 0;
  bool wide_ = false;
};

// In place: each of the `rows` × `cols` values at `v` (all at least 0) becomes the largest
// over the `len` cells ending at it along its row (fewer at the row's start).
template <class T>
void running_max_rows(T* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len);

// In place: the same down the columns, over the `len` cells ending at each one.
template <class T>
void running_max_columns(T* v, std::uint32_t rows, std::uint32_t cols, std::uint32_t len);

// Per pixel of a level (width × height), the largest of `positions` (x_range × y_range
// window positions, each at least 0) over the windows covering it: window (x, y) covers
// columns x … x + cw − 1 and rows y … y + ch − 1; 0 where none does. `out` takes the width of
// `positions`.
void cover_depth(const StageCounts& positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 StageCounts& out);

// The same on `runner`'s threads (its rows, then its columns, in pieces).
void cover_depth(const StageCounts& positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 StageCounts& out, common::TaskRunner& runner);

// The same from byte counts at `positions` into the width × height bytes at `out`.
void cover_depth(const std::uint8_t* positions, std::uint32_t x_range, std::uint32_t y_range,
                 std::uint32_t width, std::uint32_t height, std::uint32_t cw, std::uint32_t ch,
                 std::uint8_t* out, common::TaskRunner& runner);

}  // namespace quorvane::tindrel
