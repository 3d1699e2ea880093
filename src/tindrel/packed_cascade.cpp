#include "tindrel/packed_cascade.h"

#include <algorithm>
#include <array>

#include "common/check.h"

namespace quorvane::tindrel {
namespace {

template <std::uint32_t N>
void pack(const FlatCascade& fc, const FlatWeak& w, std::uint32_t k, std::size_t stride,
          std::vector<PackedWeak<N>>& out) {
  PackedWeak<N> p{};
  for (std::uint32_t r = 0; r < N; ++r) {
    const FlatRect& fr = fc.rects[w.first_rect + r];
    // Corners in RectCorners' order: top left, bottom right, top right, bottom left.
    const std::uint32_t ys[4] = {fr.y1, fr.y2, fr.y1, fr.y2};
    const std::uint32_t xs[4] = {fr.x1, fr.x2, fr.x2, fr.x1};
    for (std::uint32_t c = 0; c < 4; ++c)
      p.at[4 * r + c] = static_cast<std::int32_t>(ys[c] * stride + xs[c]);
    p.weight[r] = fr.weight_i;
  }
  p.fire_above = w.fire_above;
  p.k = k;
  out.push_back(p);
}

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

}  // namespace

bool PackedCascade::packs(const FlatCascade& fc) noexcept {
  return std::all_of(fc.weak.begin(), fc.weak.end(), [](const FlatWeak& w) {
    return w.rect_count >= 1 && w.rect_count <= kMaxPackedRects;
  });
}

void PackedCascade::build(const FlatCascade& fc, std::size_t s) {
  QV_CHECK(packs(fc) && s <= fc.max_stride());
  stages.clear();
  one.clear();
  two.clear();
  three.clear();
  four.clear();
  max_stage_weak = 0;
  stride = s;
  // Sized once, so a cascade packed again for another stride reuses the storage.
  std::array<std::size_t, kMaxPackedRects> counts{};
  for (const FlatWeak& w : fc.weak) ++counts[w.rect_count - 1];
  stages.reserve(fc.stages.size());
  one.reserve(counts[0]);
  two.reserve(counts[1]);
  three.reserve(counts[2]);
  four.reserve(counts[3]);
  for (const FlatStage& st : fc.stages) {
    PackedStage p{};
    const auto sizes = [&] {
      return std::array<std::uint32_t, kMaxPackedRects>{
          static_cast<std::uint32_t>(one.size()), static_cast<std::uint32_t>(two.size()),
          static_cast<std::uint32_t>(three.size()), static_cast<std::uint32_t>(four.size())};
    };
    const auto before = sizes();
    for (std::uint32_t k = 0; k < st.weak_count; ++k) {
      const FlatWeak& w = fc.weak[st.first_weak + k];
      switch (w.rect_count) {
        case 1: pack<1>(fc, w, k, s, one); break;
        case 2: pack<2>(fc, w, k, s, two); break;
        case 3: pack<3>(fc, w, k, s, three); break;
        default: pack<4>(fc, w, k, s, four); break;
      }
    }
    const auto after = sizes();
    for (std::uint32_t n = 0; n < kMaxPackedRects; ++n) {
      p.begin[n] = before[n];
      p.end[n] = after[n];
    }
    stages.push_back(p);
    max_stage_weak = std::max(max_stage_weak, st.weak_count);
  }
}

std::size_t PackedCascade::bytes() const noexcept {
  return capacity_bytes(stages) + capacity_bytes(one) + capacity_bytes(two) +
         capacity_bytes(three) + capacity_bytes(four);
}

}  // namespace quorvane::tindrel
