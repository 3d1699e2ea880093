#include "tindrel/packed_cascade.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/check.h"

namespace quorvane::tindrel {
namespace {

// Rectangle r's corners swapped as `swaps` says: bit 2r its two added ones, bit 2r + 1 its two
// subtracted ones.
template <class T>
void apply_swaps(T* corners, std::uint32_t rects, std::uint32_t swaps) {
  for (std::uint32_t r = 0; r < rects; ++r) {
    if ((swaps >> (2 * r)) & 1u) std::swap(corners[4 * r], corners[4 * r + 1]);
    if ((swaps >> (2 * r + 1)) & 1u) std::swap(corners[4 * r + 2], corners[4 * r + 3]);
  }
}

// The painting that shares the most corners, with the swaps that put them in its places.
void choose_paint(const FlatCascade& fc, const FlatWeak& w, PackedWeak& p) {
  p.paint = PackedWeak::kPaintRects;
  p.swaps = 0;
  const std::uint32_t n = w.rect_count;
  if (n != 2 && n != 3) return;
  std::uint32_t base[4 * 3];  // corner positions, y · 65536 + x, RectCorners' order
  for (std::uint32_t r = 0; r < n; ++r) {
    const FlatRect& fr = fc.rects[w.first_rect + r];
    const std::uint32_t xs[4] = {fr.x1, fr.x2, fr.x2, fr.x1};
    const std::uint32_t ys[4] = {fr.y1, fr.y2, fr.y1, fr.y2};
    for (std::uint32_t c = 0; c < 4; ++c) base[4 * r + c] = ys[c] << 16 | xs[c];
  }
  for (std::uint32_t swaps = 0; swaps < (1u << (2 * n)); ++swaps) {
    std::uint32_t c[4 * 3];
    std::copy_n(base, 4 * n, c);
    apply_swaps(c, n, swaps);
    PackedWeak::Paint found = PackedWeak::kPaintRects;
    if (n == 2 && c[0] == c[4] && c[2] == c[6]) found = PackedWeak::kPaintSix;
    if (n == 3 && c[0] == c[4] && c[1] == c[9] && c[5] == c[8]) found = PackedWeak::kPaintNinePlus;
    if (n == 3 && c[2] == c[6] && c[3] == c[11] && c[7] == c[10]) found = PackedWeak::kPaintNineMinus;
    if (found != PackedWeak::kPaintRects) {
      p.paint = found;
      p.swaps = static_cast<std::uint16_t>(swaps);
      return;
    }
  }
}

}  // namespace

bool PackedCascade::packs(const FlatCascade& fc) noexcept {
  return fc.weak.empty() || (fc.min_rects >= 1 && fc.max_rects <= kMaxPackedRects);
}

void PackedCascade::build(const FlatCascade& fc, std::size_t s) {
  QV_CHECK(packs(fc) && s <= fc.max_stride());
  // Only the offsets depend on the stride: a table made from this cascade before keeps the
  // rest, and the offsets are rewritten in 32 bits when the largest one fits (a level's
  // strides take turns in one table on one thread, so this runs for every level of a frame).
  const std::uint64_t largest =
      (std::uint64_t{fc.max_corner_row()} * s + fc.max_corner_col()) * 4;
  if (made_from == &fc && weak.size() == fc.weak.size() &&
      largest <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
    const auto s4 = static_cast<std::int32_t>(s * 4);
    for (std::size_t i = 0; i < fc.weak.size(); ++i) {
      const FlatWeak& w = fc.weak[i];
      PackedWeak& p = weak[i];
      for (std::uint32_t r = 0; r < w.rect_count; ++r) {
        const FlatRect& fr = fc.rects[w.first_rect + r];
        const std::int32_t top = fr.y1 * s4, bottom = fr.y2 * s4;
        const std::int32_t left = 4 * fr.x1, right = 4 * fr.x2;
        // RectCorners' order, as below.
        p.at[4 * r] = top + left;
        p.at[4 * r + 1] = bottom + right;
        p.at[4 * r + 2] = top + right;
        p.at[4 * r + 3] = bottom + left;
      }
      apply_swaps(p.at, w.rect_count, p.swaps);
    }
    stride = s;
    fits = true;
    return;
  }
  made_from = &fc;
  stride = s;
  fits = true;
  weak.resize(fc.weak.size());
  for (std::size_t i = 0; i < fc.weak.size(); ++i) {
    const FlatWeak& w = fc.weak[i];
    PackedWeak p{};
    for (std::uint32_t r = 0; r < w.rect_count; ++r) {
      const FlatRect& fr = fc.rects[w.first_rect + r];
      // Corners in RectCorners' order: top left, bottom right, top right, bottom left.
      const std::uint32_t ys[4] = {fr.y1, fr.y2, fr.y1, fr.y2};
      const std::uint32_t xs[4] = {fr.x1, fr.x2, fr.x2, fr.x1};
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::uint64_t bytes = (ys[c] * std::uint64_t{s} + xs[c]) * 4;
        fits &= bytes <= std::uint64_t{std::numeric_limits<std::int32_t>::max()};
        p.at[4 * r + c] = fits ? static_cast<std::int32_t>(bytes) : 0;
      }
      p.weight[r] = fr.weight_i;
    }
    p.fire_above = w.fire_above;
    p.threshold = w.threshold;
    p.rects = static_cast<std::uint8_t>(w.rect_count);
    choose_paint(fc, w, p);
    apply_swaps(p.at, w.rect_count, p.swaps);
    p.leaf0 = w.leaf0;
    p.leaf1 = w.leaf1;
    weak[i] = p;
  }
}

}  // namespace quorvane::tindrel
