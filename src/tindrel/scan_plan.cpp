// The plan of a heatmap scan: levels, waves and tiles.
#include "tindrel/scan_plan.h"

#include <algorithm>

#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {

// Cuts a heatmap scan into work in three steps, each reading the one before: window sizes become
// levels, consecutive levels become waves, and one wave at a time becomes tiles. Levels are passed
// on by index, so a tile's level number counts from the start of the level list, not of its wave.
// Each planner clears its output first, so the same vectors can serve frame after frame. A
// concurrency of 0 or 1 selects the one-thread layout in both waves and tiles.
void plan_levels(const HaarClassifier& c, std::size_t max_stride, std::uint32_t frame_width,
                 std::uint32_t frame_height, std::uint32_t min_face_factor, LevelPlan& out) {
  out.levels.clear();
  out.stop = {};
  const std::uint64_t limit = std::min(frame_width, frame_height);
  for (std::uint64_t window_size = first_window_size(frame_width, frame_height, min_face_factor);
       window_size < limit; window_size = next_window_size(window_size)) {
    const WindowGeometry g = window_geometry(c, window_size, frame_width, frame_height);
    const PlannedLevel level{window_size, g, std::size_t{g.new_width} + 8};
    // Tested before the stride, so a level that breaks both limits is reported as TooLarge; the
    // product is taken in 64 bits so that it cannot wrap below the limit.
    if (std::uint64_t{g.new_width} * g.new_height > kMaxResizedPixels) {
      out.stop = {PlanStop::Why::TooLarge, level};
      return;
    }
    if (level.stride > max_stride) {
      out.stop = {PlanStop::Why::StrideTooWide, level};
      return;
    }
    out.levels.push_back(level);
  }
}

// Counts resized pixels only, without the 8 extra elements per row that the stride adds and
// plan_waves counts.
std::uint64_t level_diff_cells(const LevelPlan& plan) {
  std::uint64_t n = 0;
  for (const PlannedLevel& l : plan.levels) n += std::uint64_t{l.g.new_width} * l.g.new_height;
  return n;
}

void plan_waves(const std::vector<PlannedLevel>& levels, unsigned concurrency,
                std::uint32_t frame_width, std::uint32_t frame_height, std::vector<Wave>& out) {
  out.clear();
  const std::uint64_t budget = concurrency <= 1 ? 0 : 3 * std::uint64_t{frame_width} * frame_height;
  const auto cells = [&](std::size_t i) {
    return std::uint64_t{levels[i].g.new_height} * levels[i].stride;
  };
  for (std::size_t first = 0; first < levels.size();) {
    // The first level is taken whatever its size, so one above the budget still gets a wave. With
    // a budget of 30000, levels of 12000, 10000, 9000 and 5000 cells give waves 0-2 and 2-4.
    std::size_t last = first + 1;
    std::uint64_t sum = cells(first);
    while (last < levels.size() && sum + cells(last) <= budget) sum += cells(last++);
    out.push_back({first, last});
    first = last;
  }
}

void plan_tiles(const std::vector<PlannedLevel>& levels, const Wave& wave, unsigned concurrency,
                const TileShape& shape, std::vector<Tile>& out) {
  out.clear();
  std::uint64_t positions = 0;
  for (std::size_t i = wave.first; i < wave.last; ++i)
    positions += std::uint64_t{levels[i].g.x_range} * levels[i].g.y_range;
  // Zero marks the one-thread layout below, so the + 1 keeps the threaded share above it: 1000000
  // positions on 8 threads give 7813.
  const std::uint64_t per_task =
      concurrency <= 1 ? 0 : positions / (std::uint64_t{concurrency} * 16) + 1;
  for (std::uint32_t round = 0;; ++round) {
    bool any = false;
    for (std::size_t i = wave.first; i < wave.last; ++i) {
      const auto& g = levels[i].g;
      // An empty level would make the tile counts below divide by zero.
      if (g.x_range == 0 || g.y_range == 0) continue;
      // Tiles of whole rows while they are small enough, else narrower.
      std::uint32_t rows = g.y_range, cols = g.x_range;
      if (shape.max_cols != 0) cols = std::min(cols, shape.max_cols);
      if (per_task == 0) {
        const std::size_t block_stride =
            shape.block_stride != 0 ? shape.block_stride : levels[i].stride;
        const std::uint64_t budget_rows =
            kOneThreadBlockBytes / (block_stride * block_words(shape.lanes) * 4);
        rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            g.y_range, std::max<std::uint64_t>(kOneThreadTileRows, budget_rows)));
      }
      if (per_task != 0) {
        if (std::uint64_t{cols} * kMinTileRows > per_task)
          cols = std::min(cols, static_cast<std::uint32_t>(std::max<std::uint64_t>(
                                    kMinTileCols, (per_task / kMinTileRows + kLanes - 1) /
                                                      kLanes * kLanes)));
        rows = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(per_task / cols, kMinTileRows, g.y_range));
        if (shape.max_rows != 0) rows = std::min(rows, std::max(shape.max_rows, kMinTileRows));
      }
      const std::uint32_t across = (g.x_range + cols - 1) / cols;
      const std::uint32_t down = (g.y_range + rows - 1) / rows;
      const std::uint64_t count = std::uint64_t{across} * down;
      // A level with fewer tiles drops out here while the others go on; the first round that adds
      // nothing ends the plan.
      if (round >= count) continue;
      any = true;
      // Each level starts at its own share of the frame, so that the tiles running at once
      // fold into different parts of the drawing instead of queueing for the same locks.
      const std::uint64_t k = (round + count * (i - wave.first) / (wave.last - wave.first)) % count;
      // k only rotates the row-by-row tile order, so each tile comes once: the third of four
      // levels with 10 tiles starts at 5 and wraps to 0 after 9.
      const auto y0 = static_cast<std::uint32_t>(k / across * rows);
      const auto x0 = static_cast<std::uint32_t>(k % across * cols);
      out.push_back({i, y0, std::min(g.y_range, y0 + rows), x0, std::min(g.x_range, x0 + cols)});
    }
    if (!any) break;
  }
}

}  // namespace quorvane::tindrel
