// The lane loop's operations in plain C++, one lane at a time: the model every instruction
// set's operations follow (the contract is at the top of lane_loop.h), and the lane kernels
// for CPUs without one: eight lanes of 32-bit cells, and sixteen of 16-bit cells (the wide
// blocks). Included inside lane_kernels_portable.cpp only.

namespace quorvane::tindrel::lanes {

template <std::uint32_t L, class Cell>
struct PortableLaneOps {
  static constexpr std::uint32_t kLaneCount = L;
  struct U32 {
    std::uint32_t l[L];
  };
  struct F64 {
    double l[L];
  };
  using Fire = U32;  // all-ones in the lanes that fire
  using Live = unsigned;

  static U32 zero_u32() { return {}; }
  static F64 zero_f64() { return {}; }
  static U32 load(const std::uint32_t* p) {
    U32 r;
    for (std::uint32_t i = 0; i < L; ++i) r.l[i] = p[i];
    return r;
  }
  static U32 add(U32 a, U32 b) {
    for (std::uint32_t i = 0; i < L; ++i) a.l[i] += b.l[i];
    return a;
  }
  // The painting's values, one cell each.
  struct Paint {
    Cell l[L];
  };
  static Paint paint_add(Paint a, Paint b) {
    for (std::uint32_t i = 0; i < L; ++i) a.l[i] = static_cast<Cell>(a.l[i] + b.l[i]);
    return a;
  }
  static U32 sub(U32 a, U32 b) {
    for (std::uint32_t i = 0; i < L; ++i) a.l[i] -= b.l[i];
    return a;
  }
  static U32 mul(U32 a, std::int32_t w) {
    for (std::uint32_t i = 0; i < L; ++i) a.l[i] *= static_cast<std::uint32_t>(w);
    return a;
  }
  static F64 add_product(F64 acc, double w, U32 s) {
    for (std::uint32_t i = 0; i < L; ++i) acc.l[i] += w * static_cast<double>(s.l[i]);
    return acc;
  }
  static F64 add(F64 a, F64 b) {
    for (std::uint32_t i = 0; i < L; ++i) a.l[i] += b.l[i];
    return a;
  }
  static Fire fire_f64(F64 v, double t) {
    Fire f;
    for (std::uint32_t i = 0; i < L; ++i) f.l[i] = !(v.l[i] < t) ? ~0u : 0u;
    return f;
  }
  static Fire fire_i32(U32 v, std::int32_t above) {
    Fire f;
    for (std::uint32_t i = 0; i < L; ++i)
      f.l[i] = static_cast<std::int32_t>(v.l[i]) > above ? ~0u : 0u;
    return f;
  }
  static F64 select(Fire f, double if_fired, double if_not) {
    F64 r;
    for (std::uint32_t i = 0; i < L; ++i) r.l[i] = f.l[i] != 0 ? if_fired : if_not;
    return r;
  }
  static unsigned below(F64 s, double t) {
    unsigned bits = 0;
    for (std::uint32_t i = 0; i < L; ++i) bits |= (s.l[i] < t ? 1u : 0u) << i;
    return bits;
  }
  static Live live(unsigned bits) { return bits; }
  static Paint paint_mask(Fire f, Live live) {
    Paint m;
    for (std::uint32_t i = 0; i < L; ++i)
      m.l[i] = f.l[i] != 0 && (live >> i & 1u) != 0 ? static_cast<Cell>(~Cell{0}) : Cell{0};
    return m;
  }
  static Paint masked(Paint m, std::int32_t w) {
    for (std::uint32_t i = 0; i < L; ++i) m.l[i] &= static_cast<Cell>(w);  // wraps to the cell
    return m;
  }
  // A block through a copy: 16-bit cells live in the 32-bit words' storage.
  static void add_to(std::uint32_t* d, Paint v) {
    Paint b;
    std::memcpy(&b, d, sizeof b);
    for (std::uint32_t i = 0; i < L; ++i) b.l[i] = static_cast<Cell>(b.l[i] + v.l[i]);
    std::memcpy(d, &b, sizeof b);
  }
  static void sub_from(std::uint32_t* d, Paint v) {
    Paint b;
    std::memcpy(&b, d, sizeof b);
    for (std::uint32_t i = 0; i < L; ++i) b.l[i] = static_cast<Cell>(b.l[i] - v.l[i]);
    std::memcpy(d, &b, sizeof b);
  }
};

using PortableOps = PortableLaneOps<kLanes, std::uint32_t>;
// Sixteen lanes of 16-bit cells, the wide blocks' layout where no vector kernel paints them.
using Portable16Ops = PortableLaneOps<kWideLanes, std::uint16_t>;

}  // namespace quorvane::tindrel::lanes
