// Run-time choice between the implementations of a kernel family, the one dispatch mechanism
// of the library: every family lists its implementations, fastest first and the portable one
// last, and uses the first one the CPU can run (and, for a family whose implementations handle
// only some inputs, that handles the input). Tests walk the list and force each in turn, so
// every copy that can run on the test machine is checked against the plain reference.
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
// The same for AVX-512 (F, BW, DQ, VL), with loops vectorised 512 bits wide. clang knows no
// prefer-vector-width target option and would drop the whole attribute over it.
#if defined(__clang__)
#define QV_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))
#else
#define QV_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl,prefer-vector-width=512")))
#endif
#define QV_HAVE_AVX512_COPIES 1
#else
#define QV_HAVE_AVX2_COPIES 0
#define QV_HAVE_AVX512_COPIES 0
#endif

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// AVX-512 F, BW, DQ and VL: the 512-bit registers, mask registers, and their operations on
// 256-bit registers too.
inline bool cpu_has_avx512() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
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

// One family: `Impl` has at least `name` and `usable` (as KernelImpl does); a family whose
// implementations handle only some inputs adds what pick() needs to tell. get() and pick() are
// the dispatch points; force() exists for the tests.
template <class Impl, std::size_t N>
class DispatchList final : public KernelChoice {
 public:
  constexpr DispatchList(const char* family, std::array<Impl, N> impls)
      : family_(family), impls_(impls) {}

  // The function of the implementation in use.
  auto get() const noexcept { return impls_[index()].fn; }

  // The forced implementation if `fits` accepts it, else the first this CPU can run that `fits`
  // accepts; the last one when none does (the portable one, which must accept every input).
  template <class Fits>
  const Impl& pick(const Fits& fits) const noexcept {
    const int f = forced_.load(std::memory_order_relaxed);
    if (f >= 0 && fits(impls_[static_cast<std::size_t>(f)])) return impls_[static_cast<std::size_t>(f)];
    const unsigned cpu = cpu_mask();
    for (std::size_t i = 0; i < N; ++i)
      if ((cpu >> i & 1u) != 0 && fits(impls_[i])) return impls_[i];
    return impls_[N - 1];
  }

  const Impl& operator[](std::size_t i) const noexcept { return impls_[i]; }
  const char* family() const noexcept override { return family_; }
  std::size_t size() const noexcept override { return N; }
  const char* name(std::size_t i) const noexcept override { return impls_[i].name; }
  bool usable(std::size_t i) const noexcept override { return (cpu_mask() >> i & 1u) != 0; }
  void force(int i) noexcept override { forced_.store(i, std::memory_order_relaxed); }
  // The forced implementation, else the first this CPU can run.
  std::size_t index() const noexcept override {
    const int f = forced_.load(std::memory_order_relaxed);
    if (f >= 0) return static_cast<std::size_t>(f);
    const unsigned cpu = cpu_mask();
    for (std::size_t i = 0; i < N; ++i)
      if ((cpu >> i & 1u) != 0) return i;
    return N - 1;
  }

 private:
  static_assert(N >= 1 && N < 32);

  // Bit i: this CPU can run implementation i. Asked once; a race only asks twice.
  unsigned cpu_mask() const noexcept {
    unsigned m = cpu_.load(std::memory_order_relaxed);
    if (m == 0) {
      m = 1u << 31;
      for (std::size_t i = 0; i < N; ++i)
        if (impls_[i].usable()) m |= 1u << i;
      cpu_.store(m, std::memory_order_relaxed);
    }
    return m;
  }

  const char* family_;
  std::array<Impl, N> impls_;
  mutable std::atomic<unsigned> cpu_{0};
  std::atomic<int> forced_{-1};
};

// A family of interchangeable functions, each able to take every input.
template <class Fn, std::size_t N>
using KernelFamily = DispatchList<KernelImpl<Fn>, N>;

}  // namespace quorvane::common
