// Run-time choice between the implementations of a kernel family: every family lists its
// implementations, fastest first and the portable one last, and picks the first one the CPU
// can run, once. Tests walk the list and force each in turn, so every copy that can run on
// the test machine is checked against the portable one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace quorvane::common {

#if defined(__x86_64__)
// Marks a copy of a kernel built for AVX2. The kernel's body is written once, as an
// always-inline template, and instantiated in a portable and an AVX2 function; both do the
// same float operations in the same order (no contraction, no fast-math), so they give the
// same bits.
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_HAVE_AVX2_COPIES 1
#else
#define QV_HAVE_AVX2_COPIES 0
#endif

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

inline bool cpu_any() noexcept { return true; }

// What the tests see of a family: its implementations by name, and a way to force one.
class KernelChoice {
 public:
  virtual const char* family() const noexcept = 0;
  virtual std::size_t size() const noexcept = 0;
  virtual const char* name(std::size_t i) const noexcept = 0;
  virtual bool usable(std::size_t i) const noexcept = 0;
  // Forces implementation `i` (which must be usable); -1 returns to the CPU's best.
  virtual void force(int i) noexcept = 0;
  // The implementation in use.
  virtual std::size_t index() const noexcept = 0;

 protected:
  ~KernelChoice() = default;
};

template <class Fn>
struct KernelImpl {
  const char* name;
  bool (*usable)() noexcept;  // whether this CPU can run it
  Fn fn;
};

// One family. `get()` is the dispatch point; force() exists for the tests.
template <class Fn, std::size_t N>
class KernelFamily final : public KernelChoice {
 public:
  constexpr KernelFamily(const char* family, std::array<KernelImpl<Fn>, N> impls)
      : family_(family), impls_(impls) {}

  Fn get() const noexcept { return impls_[index()].fn; }
  const char* family() const noexcept override { return family_; }
  std::size_t size() const noexcept override { return N; }
  const char* name(std::size_t i) const noexcept override { return impls_[i].name; }
  bool usable(std::size_t i) const noexcept override { return impls_[i].usable(); }
  void force(int i) noexcept override { forced_.store(i, std::memory_order_relaxed); }
  std::size_t index() const noexcept override {
    const int f = forced_.load(std::memory_order_relaxed);
    if (f >= 0) return static_cast<std::size_t>(f);
    int b = best_.load(std::memory_order_relaxed);
    if (b < 0) {
      b = static_cast<int>(N - 1);
      for (std::size_t i = 0; i < N; ++i)
        if (impls_[i].usable()) {
          b = static_cast<int>(i);
          break;
        }
      best_.store(b, std::memory_order_relaxed);
    }
    return static_cast<std::size_t>(b);
  }

 private:
  const char* family_;
  std::array<KernelImpl<Fn>, N> impls_;
  mutable std::atomic<int> best_{-1};
  std::atomic<int> forced_{-1};
};

}  // namespace quorvane::common
