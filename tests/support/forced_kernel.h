// Forces one implementation of a kernel family for the life of the object.
#pragma once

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

}  // namespace quorvane::testing
