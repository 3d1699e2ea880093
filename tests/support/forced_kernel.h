// Forcing the implementations of a kernel family: one for the life of an object, or each
// that this CPU can run in turn.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/cpu_dispatch.h"

namespace quorvane::testing {

class ForcedKernel {
 public:
  ForcedKernel(common::KernelChoice& family, std::size_t i) : family_(family) {
    family_.force(static_cast<int>(i));
  }
  ~ForcedKernel() { family_.force(-1); }
  ForcedKernel(const ForcedKernel&) = delete;
  ForcedKernel& operator=(const ForcedKernel&) = delete;

 private:
  common::KernelChoice& family_;
};

// Runs `body(i)` once with each implementation `i` of `family` that this CPU can run forced;
// returns how many ran.
template <class Body>
int for_each_usable(common::KernelChoice& family, const Body& body) {
  int ran = 0;
  for (std::size_t i = 0; i < family.size(); ++i) {
    if (!family.usable(i)) continue;
    const ForcedKernel forced(family, i);
    SCOPED_TRACE(std::string(family.family()) + " " + family.name(i));
    EXPECT_EQ(family.index(), i);
    body(i);
    ++ran;
  }
  return ran;
}

}  // namespace quorvane::testing
