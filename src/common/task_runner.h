// Runs numbered tasks on several threads: the interface the scans split their work through.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane::common {

// Runs tasks 0 … n − 1 and returns when all have finished. Tasks may run on any thread of the
// runner, including the caller's, in any order and at the same time. When tasks throw, the
// remaining ones may be skipped and the first exception is rethrown on the calling thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // How many tasks can run at once (1 for the calling thread alone).
  virtual unsigned concurrency() const noexcept = 0;
  virtual void run(std::size_t n, const std::function<void(std::size_t)>& task) = 0;
};

// Runs every task on the calling thread, in order.
class SerialRunner final : public TaskRunner {
 public:
  unsigned concurrency() const noexcept override { return 1; }
  void run(std::size_t n, const std::function<void(std::size_t)>& task) override {
    for (std::size_t i = 0; i < n; ++i) task(i);
  }
};

}  // namespace quorvane::common
