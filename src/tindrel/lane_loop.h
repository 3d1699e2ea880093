// The window kernel's lane loop, written once over an instruction set's operations: eight (or
// sixteen) neighbouring windows of a row evaluated together, stage by stage, until every lane
// is rejected, over the packed cascade (packed_cascade.h).
//
// An instruction set provides a struct of static, always-inline operations on kLaneCount lanes
// (lane_ops_portable.h is the plain model; lane_ops_avx2.h and lane_ops_neon.h follow it):
// eight lanes painting blocks of 32-bit cells, or sixteen painting blocks of 16-bit cells (the
// wide kernels, for cascades whose cells fit them: FlatCascade::cells_fit_int16). Either block
// takes 32 bytes; ScaleView::lanes says which the kernel is given.
//
//   types   U32    wrapping 32-bit integers            F64   doubles
//           Fire   the lanes a weak classifier fires   Live  the lanes a stage may paint
//           Paint  a block's cells, wrapping
//   U32  zero_u32()                       F64  zero_f64()
//   U32  load(const uint32_t* p)          the values p[0] … p[kLaneCount − 1], unaligned
//   U32  add(U32, U32)   sub(U32, U32)    wrapping
//   U32  mul(U32 a, int32_t w)            wrapping a·w
//   F64  add_product(F64 acc, double w, U32 s)   acc + w · double(s), s unsigned, not fused
//   F64  add(F64, F64)
//   Fire fire_f64(F64 v, double t)        the lanes where !(v < t): equal and NaN fire
//   Fire fire_i32(U32 v, int32_t above)   the lanes where int32(v) > above
//   F64  select(Fire f, double if_fired, double if_not)
//   unsigned below(F64 s, double t)       bit l set where s < t (ordered: NaN is not below)
//   Live live(unsigned bits)              the lanes of `bits` (bit l for lane l)
//   PaintMask paint_mask(Fire, Live)      the lanes both hold (all-ones in a Paint, or a
//                                         mask register)
//   Paint masked(PaintMask m, int32_t w)  w (cut to the cell's width) in m's lanes, zero in
//                                         the others
//   Paint paint_add(Paint, Paint)         wrapping
//   void add_to(uint32_t* d, Paint)  sub_from(uint32_t* d, Paint)   a block at d, aligned to
//                                         32 bytes, updated in place
//
// Every operation does the same arithmetic as the portable kernel, in the same order, so each
// instruction set gives the same bits. This header has no includes of its own: a file using it
// includes lane_kernels.h and its intrinsics first, then opens its instruction set's target
// region (a function gets the target of the place it is defined in) and includes its operations
// and this header inside it. Adding an instruction set means writing its operations, its
// file instantiating the loop (lane_kernels_avx2.cpp is the model) and a line in the list in
// window_kernel.cpp.

namespace quorvane::tindrel::lanes {

// Feature values of cascades whose values fit 32 bits: each value is the exact integer
// Σ weight·sum, so wrapping 32-bit arithmetic and the integer form of the threshold give the
// decisions the doubles give, with less work.
struct Int32Values {
  template <class Ops, std::uint32_t N, class Sums>
  __attribute__((always_inline)) static typename Ops::Fire fire(const PackedWeak& e,
                                                               const Sums& sums,
                                                               const std::int32_t* weight) {
    typename Ops::U32 value = Ops::mul(sums(0), weight[0]);
    for (std::uint32_t r = 1; r < N; ++r) value = Ops::add(value, Ops::mul(sums(r), weight[r]));
    return Ops::fire_i32(value, e.fire_above);
  }
};

// Feature values as doubles, each lane adding its rectangles in the portable kernel's order.
struct DoubleValues {
  template <class Ops, std::uint32_t N, class Sums>
  __attribute__((always_inline)) static typename Ops::Fire fire(const PackedWeak& e,
                                                               const Sums& sums,
                                                               const std::int32_t* weight) {
    typename Ops::F64 value = Ops::zero_f64();
    for (std::uint32_t r = 0; r < N; ++r)
      value = Ops::add_product(value, static_cast<double>(weight[r]), sums(r));
    return Ops::fire_f64(value, e.threshold);
  }
};

// Sixteen lanes as two halves of an eight-lane instruction set's operations H, lanes 0 … 7 in
// `lo` and 8 … 15 in `hi`, painting blocks of sixteen 16-bit cells through C (its Paint,
// paint_add, masked, add_to and sub_from, and narrow(lo, hi), which makes the cells' mask from
// the halves' 32-bit masks).
template <class H, class C>
struct WideLanes {
  static constexpr std::uint32_t kLaneCount = 2 * H::kLaneCount;
  struct U32 {
    typename H::U32 lo, hi;
  };
  struct F64 {
    typename H::F64 lo, hi;
  };
  struct Fire {
    typename H::Fire lo, hi;
  };
  struct Live {
    typename H::Live lo, hi;
  };
  using Paint = typename C::Paint;
  static constexpr unsigned kHalf = (1u << H::kLaneCount) - 1;

#define QV_WIDE_OP __attribute__((always_inline)) static inline
  QV_WIDE_OP U32 zero_u32() { return {H::zero_u32(), H::zero_u32()}; }
  QV_WIDE_OP F64 zero_f64() { return {H::zero_f64(), H::zero_f64()}; }
  QV_WIDE_OP U32 load(const std::uint32_t* p) {
    return {H::load(p), H::load(p + H::kLaneCount)};
  }
  QV_WIDE_OP U32 add(const U32& a, const U32& b) {
    return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)};
  }
  QV_WIDE_OP U32 sub(const U32& a, const U32& b) {
    return {H::sub(a.lo, b.lo), H::sub(a.hi, b.hi)};
  }
  QV_WIDE_OP U32 mul(const U32& a, std::int32_t w) { return {H::mul(a.lo, w), H::mul(a.hi, w)}; }
  QV_WIDE_OP F64 add_product(const F64& acc, double w, const U32& s) {
    return {H::add_product(acc.lo, w, s.lo), H::add_product(acc.hi, w, s.hi)};
  }
  QV_WIDE_OP F64 add(const F64& a, const F64& b) {
    return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)};
  }
  QV_WIDE_OP Fire fire_f64(const F64& v, double t) {
    return {H::fire_f64(v.lo, t), H::fire_f64(v.hi, t)};
  }
  QV_WIDE_OP Fire fire_i32(const U32& v, std::int32_t above) {
    return {H::fire_i32(v.lo, above), H::fire_i32(v.hi, above)};
  }
  QV_WIDE_OP F64 select(const Fire& f, double if_fired, double if_not) {
    return {H::select(f.lo, if_fired, if_not), H::select(f.hi, if_fired, if_not)};
  }
  QV_WIDE_OP unsigned below(const F64& s, double t) {
    return H::below(s.lo, t) | H::below(s.hi, t) << H::kLaneCount;
  }
  QV_WIDE_OP Live live(unsigned bits) {
    return {H::live(bits & kHalf), H::live(bits >> H::kLaneCount & kHalf)};
  }
  QV_WIDE_OP Paint paint_mask(const Fire& f, const Live& live) {
    return C::narrow(H::paint_mask(f.lo, live.lo), H::paint_mask(f.hi, live.hi));
  }
  QV_WIDE_OP Paint paint_add(Paint a, Paint b) { return C::paint_add(a, b); }
  QV_WIDE_OP Paint masked(Paint m, std::int32_t w) { return C::masked(m, w); }
  QV_WIDE_OP void add_to(std::uint32_t* d, Paint v) { C::add_to(d, v); }
  QV_WIDE_OP void sub_from(std::uint32_t* d, Paint v) { C::sub_from(d, v); }
#undef QV_WIDE_OP
};

// One weak classifier of N rectangles at p: whether it fires in each lane, and its painting at
// d, with the offsets and weights read into locals before the stores, which could alias them.
// Byte offsets: the integral image's values at p + at, the 32-byte blocks at d + 8 · at, each
// an address mode of one instruction. P: how its corners are painted (PackedWeak::Paint).
template <class Ops, class Values, std::uint32_t N,
          PackedWeak::Paint P = PackedWeak::kPaintRects>
__attribute__((always_inline)) inline typename Ops::Fire fire_and_paint(
    const PackedWeak& e, const unsigned char* p, unsigned char* d, typename Ops::Live live) {
  static_assert(sizeof(typename Ops::Paint) == 8 * 4, "a block is 8 times a 4-byte value");
  std::ptrdiff_t at[4 * N];
  std::int32_t weight[N];
  for (std::uint32_t i = 0; i < 4 * N; ++i) at[i] = e.at[i];
  for (std::uint32_t r = 0; r < N; ++r) weight[r] = e.weight[r];
  const auto load = [p](std::ptrdiff_t b) {
    return Ops::load(reinterpret_cast<const std::uint32_t*>(p + b));
  };
  // The wrapping rectangle sums of the eight windows.
  const auto sums = [&](std::uint32_t r) {
    return Ops::sub(Ops::sub(Ops::add(load(at[4 * r]), load(at[4 * r + 1])), load(at[4 * r + 2])),
                    load(at[4 * r + 3]));
  };
  const typename Ops::Fire f = Values::template fire<Ops, N>(e, sums, weight);
  // Each rectangle's weight at its corners in the lanes that fire and may paint, zero in the
  // others: whole-block updates, see ScaleView.
  const auto m = Ops::paint_mask(f, live);
  const auto block = [d](std::ptrdiff_t b) {
    return reinterpret_cast<std::uint32_t*>(d + 8 * b);
  };
  typename Ops::Paint wv[N];
  for (std::uint32_t r = 0; r < N; ++r) wv[r] = Ops::masked(m, weight[r]);
  if constexpr (P == PackedWeak::kPaintSix) {
    static_assert(N == 2);
    const typename Ops::Paint both = Ops::paint_add(wv[0], wv[1]);
    Ops::add_to(block(at[0]), both);
    Ops::sub_from(block(at[2]), both);
    Ops::add_to(block(at[1]), wv[0]);
    Ops::sub_from(block(at[3]), wv[0]);
    Ops::add_to(block(at[5]), wv[1]);
    Ops::sub_from(block(at[7]), wv[1]);
  } else if constexpr (P == PackedWeak::kPaintNinePlus || P == PackedWeak::kPaintNineMinus) {
    static_assert(N == 3);
    // The shared corners are added ones (s = 0) or subtracted ones (s = 2); o are the others.
    constexpr bool plus = P == PackedWeak::kPaintNinePlus;
    constexpr std::uint32_t s = plus ? 0 : 2, o = 2 - s;
    const auto shared = [&](std::uint32_t c, typename Ops::Paint v) {
      if constexpr (plus) Ops::add_to(block(at[c]), v); else Ops::sub_from(block(at[c]), v);
    };
    const auto own = [&](std::uint32_t c, typename Ops::Paint v) {
      if constexpr (plus) Ops::sub_from(block(at[c]), v); else Ops::add_to(block(at[c]), v);
    };
    shared(s, Ops::paint_add(wv[0], wv[1]));
    shared(s + 1, Ops::paint_add(wv[0], wv[2]));
    shared(4 + s + 1, Ops::paint_add(wv[1], wv[2]));
    for (std::uint32_t r = 0; r < 3; ++r) {
      own(4 * r + o, wv[r]);
      own(4 * r + o + 1, wv[r]);
    }
  } else {
    for (std::uint32_t r = 0; r < N; ++r) {
      Ops::add_to(block(at[4 * r]), wv[r]);
      Ops::sub_from(block(at[4 * r + 2]), wv[r]);
      Ops::sub_from(block(at[4 * r + 3]), wv[r]);
      Ops::add_to(block(at[4 * r + 1]), wv[r]);
    }
  }
  return f;
}

// Neighbouring windows of one row at once, as many as the operations' lanes, the weak
// classifiers in the cascade's order, each through the code for its rectangle count (a branch
// whose pattern repeats for every batch). Each lane adds its stage sums in the order the
// portable kernel does, so the results are identical; lanes whose window a stage rejected, or
// that lie past the row's last position, are masked out of painting and counting.
template <class Ops, class Values>
__attribute__((always_inline)) inline void scan_packed(const FlatCascade& fc,
                                                       const PackedCascade& pc,
                                                       const ScaleView& v, KernelCounts& counts) {
  constexpr std::uint32_t kWidth = Ops::kLaneCount;
  std::uint64_t accepted = 0, rejected = 0;
  const std::uint32_t x_end = std::min(v.x_end, v.x_range);
  const auto set_depth = [&v](std::uint32_t x, std::uint32_t y, std::size_t stages) {
    v.depth.set(std::size_t{y} * v.x_range + x, stages);
  };
  for (std::uint32_t y = v.y_begin; y < v.y_end; ++y) {
    for (std::uint32_t x0 = v.x_begin; x0 < x_end; x0 += kWidth) {
      const std::uint32_t lanes = std::min<std::uint32_t>(kWidth, x_end - x0);
      unsigned alive = (1u << lanes) - 1;
      const auto* p = reinterpret_cast<const unsigned char*>(
          v.ii + std::size_t{y - v.ii_row0} * v.stride + (x0 - v.col0));
      auto* d = reinterpret_cast<unsigned char*>(
          v.diff + (std::size_t{y - v.diff_row0} * v.stride + (x0 - v.col0)) * 8);
      for (std::size_t si = 0; si < fc.stages.size(); ++si) {
        const FlatStage& s = fc.stages[si];
        const typename Ops::Live live = Ops::live(s.paints ? alive : 0u);
        typename Ops::F64 sum = Ops::zero_f64();
        const PackedWeak* w = pc.weak.data() + s.first_weak;
        for (const PackedWeak* end = w + s.weak_count; w != end; ++w) {
          typename Ops::Fire f;
          switch (w->rects | w->paint << 3) {
            case 2 | PackedWeak::kPaintSix << 3:
              f = fire_and_paint<Ops, Values, 2, PackedWeak::kPaintSix>(*w, p, d, live);
              break;
            case 3 | PackedWeak::kPaintNinePlus << 3:
              f = fire_and_paint<Ops, Values, 3, PackedWeak::kPaintNinePlus>(*w, p, d, live);
              break;
            case 3 | PackedWeak::kPaintNineMinus << 3:
              f = fire_and_paint<Ops, Values, 3, PackedWeak::kPaintNineMinus>(*w, p, d, live);
              break;
            case 2: f = fire_and_paint<Ops, Values, 2>(*w, p, d, live); break;
            case 3: f = fire_and_paint<Ops, Values, 3>(*w, p, d, live); break;
            case 1: f = fire_and_paint<Ops, Values, 1>(*w, p, d, live); break;
            default: f = fire_and_paint<Ops, Values, 4>(*w, p, d, live); break;
          }
          sum = Ops::add(sum, Ops::select(f, w->leaf1, w->leaf0));
        }
        const unsigned reject = Ops::below(sum, s.treshold) & alive;
        alive &= ~reject;
        rejected += static_cast<unsigned>(std::popcount(reject));
        if (v.depth)
          for (unsigned m = reject; m != 0; m &= m - 1)
            set_depth(x0 + static_cast<std::uint32_t>(std::countr_zero(m)), y, si + 1);
        if (alive == 0) break;
      }
      accepted += static_cast<unsigned>(std::popcount(alive));
      for (unsigned m = alive; m != 0; m &= m - 1) {
        const std::uint32_t x = x0 + static_cast<std::uint32_t>(std::countr_zero(m));
        counts.accepted_at.push_back({x, y});
        if (v.depth) set_depth(x, y, fc.stages.size());
      }
    }
  }
  counts.accepted += accepted;
  counts.rejected += rejected;
}

// A lane kernel's entry: the level's packed cascade, or one packed here.
template <class Ops, class Values>
inline void scan(const FlatCascade& fc, const ScaleView& v, KernelCounts& counts) {
  PackedCascade local;
  const PackedCascade* pc = v.packed;
  if (pc == nullptr || pc->stride != v.stride) {
    local.build(fc, v.stride);
    pc = &local;
  }
  QV_CHECK(pc->fits);
  QV_CHECK(v.lanes == Ops::kLaneCount && v.x_begin % Ops::kLaneCount == 0 &&
           v.col0 % Ops::kLaneCount == 0 && v.stride >= std::size_t{v.width} + Ops::kLaneCount);
  scan_packed<Ops, Values>(fc, *pc, v, counts);
}

}  // namespace quorvane::tindrel::lanes
