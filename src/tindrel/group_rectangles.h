// Groups overlapping detections into one box each, as OpenCV's groupRectangles does.
#pragma once

#include <span>
#include <vector>

#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

// Clusters boxes that are similar within `eps`, keeps clusters of more than `min_neighbours`
// boxes, averages each into one box and drops boxes inside a stronger one. `min_neighbours` 0
// returns the boxes unchanged.
std::vector<Box> group_rectangles(std::span<const Box> boxes, int min_neighbours, double eps);

}  // namespace quorvane::tindrel
