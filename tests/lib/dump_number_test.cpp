// Debug dump numbers: one more than the last, wrapping like a 32-bit counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "lib/frame_scan.h"

namespace {

// Each case starts a counter at one value and expects the next both as the return value and left
// in the counter. Plain signed addition would be undefined at 2147483647, where -2147483648 must
// follow.
TEST(DumpNumberTest, CountsOnAndWrapsFromInt32MaxToInt32Min) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    std::int32_t last, next;
  } cases[] = {{0, 1}, {41, 42}, {-1, 0}, {kMax - 1, kMax}, {kMax, kMin}, {kMin, kMin + 1}};
  for (const auto& c : cases) {
    std::atomic<std::int32_t> counter{c.last};
    EXPECT_EQ(quorvane::lib::next_dump_number(counter), c.next) << "after " << c.last;
    EXPECT_EQ(counter.load(), c.next) << "after " << c.last;
  }
}

}  // namespace
