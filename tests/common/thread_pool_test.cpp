// The thread pool: every task runs exactly once, exceptions reach the caller, the pool stays
// usable after one and is destroyed without hanging, idle or just after work.
#include "common/thread_pool.h"

#include "common/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::common {
namespace {

TEST(ThreadPoolTest, EveryTaskOnceForManyShapes) {
  const unsigned all = ThreadPool::hardware_threads();
  for (const unsigned threads : {1u, 2u, 3u, 8u, all}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.concurrency(), threads);
    for (const std::size_t n : {0u, 1u, 2u, 7u, 64u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(hits[i].load(), 1) << threads << "/" << n << "/" << i;
    }
  }
}

// Workers polling for the next job, and workers that idled long enough to sleep, all join.
TEST(ThreadPoolTest, RunsTasksOnSeveralThreads) {
  ThreadPool pool(4);
  for (const int idle_ms : {0, 0, 30, 0, 30}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    std::mutex m;
    std::vector<std::thread::id> ids;
    std::atomic<int> waiting{0};
    // Four tasks that each wait for all four to have started: only four threads can finish it.
    pool.run(4, [&](std::size_t) {
      {
        const std::lock_guard lock(m);
        ids.push_back(std::this_thread::get_id());
      }
      waiting.fetch_add(1);
      while (waiting.load() < 4) std::this_thread::yield();
    });
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 4) << "after " << idle_ms << " ms";
  }
}

// Workers' tasks that outlast the caller's polling: the caller sleeps and the last worker to
// leave wakes it (a lost wake-up hangs here).
TEST(ThreadPoolTest, CallerWaitsForSlowWorkers) {
  ThreadPool pool(3);
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> ran{0};
    // The caller's first task gives the workers time to join.
    pool.run(6, [&](std::size_t) {
      const bool on_caller = std::this_thread::get_id() == caller;
      std::this_thread::sleep_for(std::chrono::milliseconds(on_caller ? 1 : 15));
      ran.fetch_add(1);
    });
    ASSERT_EQ(ran.load(), 6);
  }
}

TEST(ThreadPoolTest, ExceptionsReachTheCallerAndThePoolGoesOn) {
  ThreadPool pool(5);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    try {
      pool.run(200, [&](std::size_t i) {
        ran.fetch_add(1);
        if (i % 37 == 5) throw std::runtime_error("task " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("task ", 0), 0u);
    }
    EXPECT_GE(ran.load(), 1);
    std::atomic<int> after{0};
    pool.run(100, [&](std::size_t) { after.fetch_add(1); });
    ASSERT_EQ(after.load(), 100);
  }
}

// Many pools made, used and destroyed, some never used: every destructor returns.
TEST(ThreadPoolTest, StressMakeUseDestroy) {
  for (int round = 0; round < 200; ++round) {
    ThreadPool pool(1 + round % 9);
    if (round % 3 == 0) continue;  // destroyed idle
    std::atomic<std::uint64_t> sum{0};
    const std::uint64_t jobs = 1 + round % 5, n = 1 + static_cast<std::uint64_t>(round) % 97;
    for (std::uint64_t job = 0; job < jobs; ++job)
      pool.run(n, [&](std::size_t i) { sum.fetch_add(i + 1); });
    ASSERT_EQ(sum.load(), jobs * n * (n + 1) / 2) << "round " << round;
  }
}

// Every thread of the pool throws at the same moment: one error is kept and rethrown, the
// others dropped, with the error slot shared only under the pool's lock (ThreadSanitizer
// runs this).
TEST(ThreadPoolTest, ManyTasksThrowingAtOnce) {
  constexpr unsigned kThreads = 8;
  ThreadPool pool(kThreads);
  for (int round = 0; round < 100; ++round) {
    std::atomic<unsigned> started{0};
    try {
      pool.run(kThreads, [&](std::size_t i) {
        started.fetch_add(1);
        // Waits for the others, but not forever: a worker may have joined late.
        for (int spin = 0; started.load() < kThreads && spin < 100000; ++spin)
          std::this_thread::yield();
        throw std::runtime_error("task " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      ASSERT_EQ(std::string(e.what()).rfind("task ", 0), 0u);
    }
    std::atomic<int> after{0};
    pool.run(50, [&](std::size_t) { after.fetch_add(1); });
    ASSERT_EQ(after.load(), 50);
  }
}

// Two pools used from two threads at once, each by one caller.
TEST(ThreadPoolTest, PoolsOnDifferentCallersAtOnce) {
  const auto use = [] {
    ThreadPool pool(3);
    std::atomic<std::uint64_t> sum{0};
    for (int job = 0; job < 300; ++job) pool.run(17, [&](std::size_t i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 300u * 136u);
  };
  std::thread a(use), b(use);
  a.join();
  b.join();
}

// each_under_lock: a lock held elsewhere holds up only its own add, and every add runs once
// under its lock, past the first 64 too.
TEST(ThreadPoolTest, EachUnderLockPassesOverHeldLocks) {
  for (const std::uint32_t n : {1u, 5u, 64u, 70u}) {
    std::vector<SpinLock> locks(8);
    std::vector<int> runs(n, 0);
    std::atomic<std::uint32_t> done{0};
    const std::uint32_t held = n > 1 ? 1 : 0;  // its lock is also that of held + 8, …
    locks[held].lock();
    std::thread t([&] {
      each_under_lock(
          n, [&](std::uint32_t i) -> SpinLock& { return locks[i % 8]; },
          [&](std::uint32_t i) {
            EXPECT_FALSE(locks[i % 8].try_lock());
            ++runs[i];
            done.fetch_add(1);
          });
    });
    // Everything of the first 64 whose lock is free is added while the one lock stays held.
    std::uint32_t free_early = 0;
    for (std::uint32_t i = 0; i < std::min(n, 64u); ++i) free_early += i % 8 != held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() < free_early && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(done.load(), free_early) << n;
    locks[held].unlock();
    t.join();
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << n << " " << i;
  }
}

}  // namespace
}  // namespace quorvane::common
