// The pictures of explanations: one window's evaluation on one page, and the evaluated windows
// drawn over a frame coloured by how deep they got.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/image.h"
#include "tindrel/cascade.h"
#include "tindrel/window_trace.h"

namespace quorvane::cascade_view {

// The summary line of a trace: "evaluated at level 7 (scale 2.99), passed 18 of 25 stages;
// stage 18: sum -1.12 below threshold -0.97".
std::string trace_summary(const tindrel::WindowTrace& t, std::size_t stage_count);

// One page: the window's pixels enlarged with the rectangles of the weak classifiers that
// fired in `stage` (-1: the stage that stopped the window, or the last) drawn over them,
// positive weights orange and negative blue as in the atlas; every stage run as a small panel
// of its own; and a chart of every stage's sum against its threshold with the stopping stage marked.
common::RgbImage explain_picture(const tindrel::HaarClassifier& c, const tindrel::WindowTrace& t,
                                 const common::GreyImage& window, std::int32_t stage);

// Outlines each window over the packed RGB picture in a viridis colour for its depth, from
// `min_depth` (dark blue) to `max_depth` (yellow), shallower ones first, with a legend of the
// colours in the top right corner.
void draw_windows(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                  std::span<const tindrel::WindowRecord> windows, std::int32_t min_depth,
                  std::int32_t max_depth);

}  // namespace quorvane::cascade_view
