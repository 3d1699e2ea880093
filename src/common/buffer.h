// Zero-filled buffers whose size overflow or failed allocation becomes an internal error that
// names the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "common/check.h"

namespace quorvane::common {

// Byte count of `count` elements of `elem_size` bytes, or an internal error when it does not
// fit the address width.
inline std::size_t checked_bytes(std::uint64_t count, std::size_t elem_size, const char* file,
                                 int line) {
  if (elem_size != 0 && count > std::numeric_limits<std::size_t>::max() / elem_size)
    throw InternalError("size overflow: " + std::to_string(count) + " elements of " +
                            std::to_string(elem_size) + " bytes do not fit the address width",
                        file, line);
  return static_cast<std::size_t>(count) * elem_size;
}

// A zero-filled vector of `count` elements. A failed allocation becomes an internal error that
// names the size instead of an exception without one.
template <class T>
std::vector<T> make_zeroed(std::uint64_t count, const char* file, int line) {
  const std::size_t bytes = checked_bytes(count, sizeof(T), file, line);
  try {
    return std::vector<T>(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(bytes, file, line);
  } catch (const std::length_error&) {
    throw_out_of_memory(bytes, file, line);
  }
}

// Resizes `v` to `count` elements (new ones zero), with the same failure rule as make_zeroed.
template <class T>
void resize_checked(std::vector<T>& v, std::uint64_t count, const char* file, int line) {
  const std::size_t bytes = checked_bytes(count, sizeof(T), file, line);
  try {
    v.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(bytes, file, line);
  } catch (const std::length_error&) {
    throw_out_of_memory(bytes, file, line);
  }
}

// Resizes `v` to `count` elements as resize_checked does, growing its storage to exactly that
// when it must grow instead of doubling it.
template <class T>
void resize_exact_checked(std::vector<T>& v, std::uint64_t count, const char* file, int line) {
  if (count > v.capacity()) {
    const std::size_t bytes = checked_bytes(count, sizeof(T), file, line);
    try {
      v.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      throw_out_of_memory(bytes, file, line);
    } catch (const std::length_error&) {
      throw_out_of_memory(bytes, file, line);
    }
  }
  resize_checked(v, count, file, line);
}

// 32-byte aligned storage of 32-bit values for vector loads and stores, reused from job to job.
class AlignedWords {
 public:
  // `count` values, 32-byte aligned; their contents are whatever the last user left.
  std::uint32_t* prepare(std::uint64_t count) {
    // Grown to the size asked for, not doubled: a task slot's scratch serves jobs of many sizes,
    // and doubling kept up to twice the largest on some slots.
    resize_exact_checked(storage_, count + kSlack, __FILE__, __LINE__);
    const auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    return storage_.data() + ((32 - addr % 32) % 32) / sizeof(std::uint32_t);
  }
  std::size_t bytes() const noexcept { return storage_.capacity() * sizeof(std::uint32_t); }

 private:
  static constexpr std::uint64_t kSlack = 8;  // room to move the start to a 32-byte boundary
  std::vector<std::uint32_t> storage_;
};

}  // namespace quorvane::common

#define QV_MAKE_ZEROED(T, count) ::quorvane::common::make_zeroed<T>((count), __FILE__, __LINE__)
