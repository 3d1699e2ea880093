// The thread pool: workers that poll briefly between the jobs of a frame, then sleep, and join
// a job with one compare-and-swap (a lock taken by every worker at every job made them queue).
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

std::uint32_t generation_of(std::uint64_t state) noexcept {
  return static_cast<std::uint32_t>(state >> 32);
}

// Polls `done` kSpins times, then yields the core between polls until kPollTime has passed;
// whether it came true.
template <class Done>
bool poll(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kPollTime;
  for (int i = 0; !done(); ++i) {
    if (i < kSpins) {
      cpu_relax();
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::yield();
  }
  return true;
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

void ThreadPool::wait_for_job(std::uint32_t seen) {
  const auto news = [&] {
    return stop_.load(std::memory_order_relaxed) ||
           generation_of(state_.load(std::memory_order_acquire)) != seen;
  };
  if (poll(news)) return;
  std::unique_lock lock(mutex_);
  // Counted before the last look (both sequentially consistent): either this look sees the
  // new job or the caller that publishes it sees a sleeper and wakes it under the lock.
  sleepers_.fetch_add(1);
  wake_.wait(lock, [&] { return stop_.load() || generation_of(state_.load()) != seen; });
  sleepers_.fetch_sub(1);
}

void ThreadPool::worker_main() {
  std::uint32_t seen = 0;
  for (;;) {
    wait_for_job(seen);
    if (stop_.load(std::memory_order_relaxed)) return;
    // Joins the current job if it is still open; a worker that comes too late waits for the
    // next one. Each job is joined at most once.
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (generation_of(s) != seen && (s & kOpen) != 0 &&
           !state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
    }
    const bool joined = generation_of(s) != seen && (s & kOpen) != 0;
    seen = generation_of(s);
    if (!joined) continue;
    work();
    const std::uint64_t before = state_.fetch_sub(1);
    // The last to leave a closed job wakes the caller if it went to sleep waiting (both
    // sequentially consistent, as for the workers' sleep).
    if ((before & (kOpen | kInJob)) == 1 && caller_sleeps_.load()) {
      { const std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }
}

void ThreadPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  // No thread is in a job here (the last run() waited for them all to leave), so the job's
  // fields are the caller's to write; the store below publishes them to the threads that join.
  task_ = &task;
  n_ = n;
  next_.store(0, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_relaxed);
  error_ = nullptr;
  const std::uint64_t generation = (state_.load(std::memory_order_relaxed) >> 32) + 1;
  state_.store(generation << 32 | kOpen | 1);  // the caller is in it
  if (sleepers_.load() != 0) {
    { const std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  work();
  // Closed to late joiners; the threads still in it finish their last tasks, within
  // microseconds as a rule, so the caller polls before it sleeps.
  state_.fetch_sub(kOpen | 1, std::memory_order_acq_rel);
  const auto left = [&] { return (state_.load(std::memory_order_acquire) & kInJob) == 0; };
  poll(left);
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    if (!left()) {
      caller_sleeps_.store(true);
      done_.wait(lock, [&] { return (state_.load() & kInJob) == 0; });
      caller_sleeps_.store(false);
    }
    error = std::exchange(error_, nullptr);
  }
  if (error != nullptr) std::rethrow_exception(error);
}

}  // namespace quorvane::common
