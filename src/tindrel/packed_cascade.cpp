#include "tindrel/packed_cascade.h"

#include <algorithm>

namespace quorvane::tindrel {
namespace {

template <std::uint32_t N>
PackedWeak<N> pack(const FlatCascade& fc, const RectCorners* corners, const FlatWeak& w,
                   std::uint32_t k) {
  PackedWeak<N> p{};
  for (std::uint32_t r = 0; r < N; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) p.at[4 * r + c] = corners[w.first_rect + r].at[c];
    p.weight[r] = fc.rects[w.first_rect + r].weight_i;
  }
  p.fire_above = w.fire_above;
  p.k = k;
  return p;
}

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

}  // namespace

void PackedCascade::build(const FlatCascade& fc, const RectCorners* corners) {
  stages.clear();
  two.clear();
  three.clear();
  other.clear();
  max_stage_weak = 0;
  for (const FlatStage& s : fc.stages) {
    PackedStage ps{};
    ps.two_begin = static_cast<std::uint32_t>(two.size());
    ps.three_begin = static_cast<std::uint32_t>(three.size());
    ps.other_begin = static_cast<std::uint32_t>(other.size());
    for (std::uint32_t k = 0; k < s.weak_count; ++k) {
      const FlatWeak& w = fc.weak[s.first_weak + k];
      if (w.rect_count == 2)
        two.push_back(pack<2>(fc, corners, w, k));
      else if (w.rect_count == 3)
        three.push_back(pack<3>(fc, corners, w, k));
      else
        other.push_back(s.first_weak + k);
    }
    ps.two_end = static_cast<std::uint32_t>(two.size());
    ps.three_end = static_cast<std::uint32_t>(three.size());
    ps.other_end = static_cast<std::uint32_t>(other.size());
    stages.push_back(ps);
    max_stage_weak = std::max(max_stage_weak, s.weak_count);
  }
}

std::size_t PackedCascade::bytes() const noexcept {
  return capacity_bytes(stages) + capacity_bytes(two) + capacity_bytes(three) +
         capacity_bytes(other);
}

}  // namespace quorvane::tindrel
