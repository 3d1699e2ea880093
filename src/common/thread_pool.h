// A persistent pool of worker threads that runs a frame's tasks together with the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/task_runner.h"

namespace quorvane::common {

// `threads` − 1 workers, started once and joined by the destructor; run() hands out task
// indices to them and to the calling thread until all are done. One caller at a time.
class ThreadPool final : public TaskRunner {
 public:
  // threads ≥ 1; 1 runs everything on the caller. Fails (std::system_error) when the system
  // refuses a thread, with the ones already started stopped again.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned concurrency() const noexcept override {
    return static_cast<unsigned>(workers_.size()) + 1;
  }
  // Runs tasks 0 … n − 1; after a task throws, the ones not yet started are skipped and the
  // first exception is rethrown here once every thread has left the job.
  void run(std::size_t n, const std::function<void(std::size_t)>& task) override;

  // The number of threads for "one per core".
  static unsigned hardware_threads() noexcept;

 private:
  void worker_main();
  void work();  // claims and runs tasks of the current job until none are left
  void wait_for_job(std::uint32_t seen);  // polls, yields, then sleeps until a job after `seen`

  // The job's generation (high 32 bits), whether threads may still join it (kOpen) and how
  // many are in it, the caller included (the low bits): one word, so that joining is a
  // compare-and-swap that cannot slip in after the caller closed the job.
  static constexpr std::uint64_t kOpen = std::uint64_t{1} << 31;
  static constexpr std::uint64_t kInJob = kOpen - 1;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<unsigned> sleepers_{0};       // workers waiting on wake_, or about to
  std::atomic<bool> caller_sleeps_{false};  // the caller waits on done_ for the last to leave
  std::mutex mutex_;                        // for wake_, done_ and error_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  // The job, written by the caller only while no thread is in one.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

}  // namespace quorvane::common
