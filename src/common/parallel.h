// Helpers for splitting one job over a task runner: a loop in pieces, a spin lock for short
// critical sections, and a pool of per-task scratch objects.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/task_runner.h"

namespace quorvane::common {

// Runs f(begin, end) over [0, n) on the runner, in pieces of at least `grain`: about four per
// thread, so that a slow piece does not hold the others up for long. One piece on a runner
// of one thread, or when n ≤ grain; nothing when n is 0.
template <class F>
void parallel_for(TaskRunner& runner, std::size_t n, std::size_t grain, const F& f) {
  const std::size_t conc = runner.concurrency();
  if (conc <= 1 || n <= grain) {
    if (n > 0) f(std::size_t{0}, n);
    return;
  }
  std::size_t parts = std::min<std::size_t>(std::size_t{conc} * 4, (n + grain - 1) / grain);
  const std::size_t chunk = (n + parts - 1) / parts;
  parts = (n + chunk - 1) / chunk;
  // One reference for the runner's function, which then needs no allocation.
  const struct {
    const F& f;
    std::size_t n, chunk;
  } job{f, n, chunk};
  runner.run(parts, [&job](std::size_t i) {
    job.f(i * job.chunk, std::min(job.n, (i + 1) * job.chunk));
  });
}

// runner.run(n, task) without an allocation: the runner's function holds one reference to
// `task`, which fits std::function's own storage whatever `task` captures.
template <class Task>
void run_tasks(TaskRunner& runner, std::size_t n, const Task& task) {
  runner.run(n, [&task](std::size_t i) { task(i); });
}

// For locks held a few microseconds at a time: spinning costs less than a sleep and wake-up,
// and after a while the waiter yields in case the holder lost its core.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins)
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 2000) {
          std::this_thread::yield();
          spins = 0;
        }
      }
  }
  bool try_lock() noexcept {
    return !flag_.load(std::memory_order_relaxed) &&
           !flag_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// Runs add(i) for i = 0 … n − 1, each while holding the lock lock_of(i) returns, for adds
// whose order does not matter (wrapping sums): one whose lock another thread holds is passed
// over and taken on a later round, and only when every one left is held does it wait, for the
// first. Past the first 64 the rest go in order. `add` must not throw.
template <class LockOf, class Add>
void each_under_lock(std::uint32_t n, const LockOf& lock_of, const Add& add) {
  const std::uint32_t early = std::min<std::uint32_t>(n, 64);
  std::uint64_t left = early == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << early) - 1;
  const auto take = [&](std::uint32_t i) {
    add(i);
    lock_of(i).unlock();
    left &= ~(std::uint64_t{1} << i);
  };
  while (left != 0) {
    bool took = false;
    for (std::uint64_t m = left; m != 0; m &= m - 1) {
      const auto i = static_cast<std::uint32_t>(std::countr_zero(m));
      if (!lock_of(i).try_lock()) continue;
      take(i);
      took = true;
    }
    if (took || left == 0) continue;
    const auto i = static_cast<std::uint32_t>(std::countr_zero(left));
    lock_of(i).lock();
    take(i);
  }
  for (std::uint32_t i = early; i < n; ++i) {
    lock_of(i).lock();
    add(i);
    lock_of(i).unlock();
  }
}

// For a task of run_in_order that needs earlier tasks done: waits until `left` (what they
// still have to do) reaches 0, spinning, then yielding; false when `given_up` is set (a task
// failed, so what it was to do may never be done).
inline bool wait_until_done(const std::atomic<std::uint32_t>& left,
                            const std::atomic<bool>& given_up) noexcept {
  for (int spins = 0; left.load(std::memory_order_acquire) != 0; ++spins) {
    if (given_up.load(std::memory_order_relaxed)) return false;
    if (spins > 2000) std::this_thread::yield();
  }
  return true;
}

// The same for a count of earlier tasks done that only grows: waits until it reaches `target`.
inline bool wait_until_reached(const std::atomic<std::uint32_t>& count, std::uint32_t target,
                               const std::atomic<bool>& given_up) noexcept {
  for (int spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
    if (given_up.load(std::memory_order_relaxed)) return false;
    if (spins > 2000) std::this_thread::yield();
  }
  return true;
}

// Runs task(i, given_up) for i = 0 … n − 1 on the runner, every thread taking the indices in
// order from one counter, so that a task may wait for earlier ones (wait_until_done): each
// task it waits for has been taken by a running thread and waits only for tasks before it,
// whatever order the runner starts its own tasks in. After a task throws, `given_up` is set,
// the tasks not yet taken are skipped, and the first exception is rethrown here.
template <class Task>
void run_in_order(TaskRunner& runner, std::size_t n, const Task& task) {
  // The job's state in one place, so that the runner's function holds a single reference and
  // stays within std::function's own storage (four references would allocate every job).
  struct Job {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> given_up{false};
    std::size_t n;
    const Task& task;
  } job{{}, {}, n, task};
  runner.run(std::min<std::size_t>(runner.concurrency(), n), [&job](std::size_t) {
    for (std::size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n;) {
      if (job.given_up.load(std::memory_order_relaxed)) return;
      try {
        job.task(i, job.given_up);
      } catch (...) {
        job.given_up.store(true);
        throw;
      }
    }
  });
}

// Hands each running task a `Slot` of its own, made when no free one is left and kept for
// the next job: there are never more slots than tasks that ran at once. Every task writes its
// lock and list, so the pool takes whole cache lines: fields the tasks read beside it would
// otherwise move between cores with each lease (heatmap mode at factor 4 on 15 threads 15 %
// slower with one such neighbour).
template <class Slot>
class alignas(64) SlotPool {
 public:
  class Lease {
   public:
    Lease(SlotPool& pool, std::size_t i, Slot* slot) : pool_(pool), i_(i), slot_(slot) {}
    ~Lease() { pool_.release(i_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot* operator->() const { return slot_; }
    Slot& operator*() const { return *slot_; }

   private:
    SlotPool& pool_;
    std::size_t i_;
    Slot* slot_;  // taken under the lock: the list of slots may grow meanwhile
  };

  Lease acquire() {
    const std::lock_guard lock(lock_);
    if (free_.empty()) {
      free_.reserve(slots_.size() + 1);
      slots_.push_back(std::make_unique<Slot>());
      return Lease(*this, slots_.size() - 1, slots_.back().get());
    }
    const std::size_t i = free_.back();
    free_.pop_back();
    return Lease(*this, i, slots_[i].get());
  }

  // Bytes held by the slots, each counted by its `bytes()`.
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += sizeof(Slot) + s->bytes();
    return n;
  }

 private:
  void release(std::size_t i) noexcept {
    const std::lock_guard lock(lock_);
    free_.push_back(i);  // cannot allocate: reserved when the slot was made
  }

  SpinLock lock_;  // held for a push or a pop: a waiting thread spins instead of sleeping
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::size_t> free_;
};

}  // namespace quorvane::common
