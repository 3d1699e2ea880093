// The lane kernels' form of a cascade for one row stride: its weak classifiers in order, each
// carrying its corner offsets, integer weights, thresholds and leaves, so that a kernel
// holds a feature's offsets in registers from its sums through its painting (the difference
// array's rows are as long as the integral image's, so one offset serves both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tindrel/flat_cascade.h"

namespace quorvane::tindrel {

// The most rectangles a packed weak classifier has; cascades with other counts are not packed.
inline constexpr std::uint32_t kMaxPackedRects = 4;

// One weak classifier: corners 4r … 4r + 3 are rectangle r's, in RectCorners' order, as byte
// offsets into the integral image (element offset · 4), which address its 4-byte values
// directly and, times 8, the difference array's 32-byte blocks.
struct PackedWeak {
  std::int32_t at[4 * kMaxPackedRects];
  std::int32_t weight[kMaxPackedRects];
  std::int32_t fire_above;  // the integer threshold, FlatWeak's
  std::uint8_t rects;
  // How its painting goes: the rectangles' corners one by one, or with the corners they share
  // painted once, the weights summed (the additions wrap, so the difference values are the
  // same). Of OpenCV's features, two rectangles one inside the other along an edge share two
  // corners (6 paints instead of 8), a diagonal one's whole and two quarters three (9 of 12).
  // The shared corners are put in fixed places by swapping a rectangle's two added or two
  // subtracted corners (`swaps`, two bits per rectangle), which leaves its sum as it is:
  //   kPaintSix        rectangles 0 and 1 share corners 0 and 2;
  //   kPaintNinePlus   0 and 1 share corner 0, 0 and 2 corner 1, corner 1 of 1 is corner 0 of 2;
  //   kPaintNineMinus  the same with corners 2 and 3 in place of 0 and 1.
  enum Paint : std::uint8_t { kPaintRects, kPaintSix, kPaintNinePlus, kPaintNineMinus } paint;
  std::uint16_t swaps;
  double threshold;
  double leaf0, leaf1;
};

struct PackedCascade {
  std::vector<PackedWeak> weak;  // stage by stage, as FlatCascade::weak
  std::size_t stride = 0;        // of the integral image's rows
  // Whether every byte offset fits 32 bits; it does whenever the stride's frame has a window
  // (a level at most kMaxResizedPixels / (its height + 1) wide).
  bool fits = true;
  const FlatCascade* made_from = nullptr;  // the cascade the stride-free fields were taken from

  // Whether every weak classifier of fc has 1 … kMaxPackedRects rectangles.
  static bool packs(const FlatCascade& fc) noexcept;
  // `stride` must be at most fc.max_stride().
  void build(const FlatCascade& fc, std::size_t stride);
  std::size_t bytes() const noexcept { return weak.capacity() * sizeof(PackedWeak); }
};

}  // namespace quorvane::tindrel
