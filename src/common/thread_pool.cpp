// The thread pool: workers that poll briefly between the jobs of a frame, then sleep.
#include "common/thread_pool.h"

#include <chrono>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::common {
namespace {

// A worker polls for the next job this many times (about 0.1 ms), then yields its core
// between polls up to kPollTime, then sleeps. The jobs of one frame come microseconds apart,
// but a worker that finished its last task early waits for the slowest one (up to about a
// millisecond) before the next job starts; waking sleeping threads costs tens of microseconds
// each, one after another, so a job after a sleep starts short-handed. Yielding leaves the
// core to the threads still working when the machine has more of them than cores.
constexpr int kSpins = 4000;
constexpr auto kPollTime = std::chrono::microseconds(1500);

inline void cpu_relax() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

unsigned ThreadPool::hardware_threads() noexcept {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

ThreadPool::ThreadPool(unsigned threads) {
  const unsigned workers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_main(); });
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    const std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::work() {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return;
    if (failed_.load(std::memory_order_relaxed)) continue;
    try {
      (*task_)(i);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (error_ == nullptr) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
}

void ThreadPool::worker_main() {
  std::uint64_t seen = 0;
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + kPollTime;
    for (int i = 0; generation_.load(std::memory_order_acquire) == seen &&
                    !stop_.load(std::memory_order_relaxed);) {
      if (i < kSpins) {
        ++i;
        cpu_relax();
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::yield();
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
      if (stop_.load()) return;
      // Joins whichever job is current now; a worker that wakes late joins a later one, or
      // finds this one done. The job's state cannot change while a worker is in it.
      seen = generation_.load();
      busy_.store(++in_job_, std::memory_order_relaxed);
    }
    work();
    {
      const std::lock_guard lock(mutex_);
      busy_.store(--in_job_, std::memory_order_release);
      if (in_job_ == 0) done_.notify_all();
    }
  }
}

void ThreadPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // A worker that joined the previous job after it was done may still be leaving it.
    done_.wait(lock, [&] { return in_job_ == 0; });
    task_ = &task;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    generation_.fetch_add(1, std::memory_order_release);
    busy_.store(++in_job_, std::memory_order_relaxed);  // the caller
  }
  wake_.notify_all();
  work();
  {
    const std::lock_guard lock(mutex_);
    busy_.store(--in_job_, std::memory_order_release);
  }
  // The workers still in the job finish their last tasks within microseconds as a rule:
  // polling for that is quicker than sleeping and being woken (tens of microseconds on a
  // busy machine, at every meeting point of a frame). The wait below decides.
  for (int i = 0; i < kSpins && busy_.load(std::memory_order_acquire) != 0; ++i) cpu_relax();
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    // Every task has been claimed; the ones claimed by workers in the job finish before they
    // leave it.
    done_.wait(lock, [&] { return in_job_ == 0; });
    error = std::exchange(error_, nullptr);
  }
  if (error != nullptr) std::rethrow_exception(error);
}

}  // namespace quorvane::common
