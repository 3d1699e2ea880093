// Wall time in whole milliseconds, for the timing lines the scan logs.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane::common {

// Measures elapsed wall time from its creation, in whole milliseconds (truncated).
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvane::common
