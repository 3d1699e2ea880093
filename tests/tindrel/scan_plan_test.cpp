// The heatmap scan's plan as pure functions: the window sizes and where they stop, waves
// within the memory budget, and tiles that cover every window position exactly once.
#include "tindrel/scan_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

// Checks the planning steps in the order a scan uses them: plan_levels turns a cascade and a frame
// size into window sizes, plan_waves groups those levels, and plan_tiles cuts a wave into
// rectangles of window positions. No pixels are needed, so the cascades here carry a width and a
// height but no stages. Each step reads the levels planned first, so every test starts with
// plan_levels. Waves and tiles are checked by their properties rather than against fixed lists.
HaarClassifier square_cascade(std::uint8_t side) {
  HaarClassifier c;
  c.width = c.height = side;
  return c;
}

TEST(ScanPlanTest, LevelsGrowFromTheFirstSizeUntilTheShorterSide) {
  const HaarClassifier c = square_cascade(24);
  LevelPlan plan;
  plan_levels(c, 1u << 20, 640, 480, 4, plan);
  EXPECT_EQ(plan.stop.why, PlanStop::Why::None);
  std::vector<std::uint64_t> sizes;
  // The first size is the shorter side over the factor, 480 / 4 = 120, and the side itself is
  // excluded. This gives 120, 144, 172, 206, 247, 296, 355 and 426; the next, 511, is past 480.
  for (std::uint64_t s = 120; s < 480; s = next_window_size(s)) sizes.push_back(s);
  ASSERT_EQ(plan.levels.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const PlannedLevel& l = plan.levels[i];
    EXPECT_EQ(l.window_size, sizes[i]);
    const WindowGeometry g = window_geometry(c, sizes[i], 640, 480);
    EXPECT_EQ(l.g.new_width, g.new_width);
    EXPECT_EQ(l.g.new_height, g.new_height);
    EXPECT_EQ(l.stride, std::size_t{g.new_width} + 8);
  }
}

TEST(ScanPlanTest, StopsAtTheFirstSizeThatCannotBeScanned) {
  LevelPlan plan;
  // A 255-pixel-wide cascade at window size 5 would enlarge 640 × 480 to 40801 × 30601 pixels,
  // more than a resize may have.
  plan_levels(square_cascade(255), 1u << 20, 640, 480, 96, plan);
  EXPECT_TRUE(plan.levels.empty());
  EXPECT_EQ(plan.stop.why, PlanStop::Why::TooLarge);
  EXPECT_EQ(plan.stop.level.window_size, 5u);
  EXPECT_EQ(plan.stop.level.g.new_width, 40801u);

  const HaarClassifier c = square_cascade(24);

  // Rows one element too wide for the rectangle offsets.
  plan_levels(c, 1u << 20, 640, 480, 4, plan);
  const std::size_t first_stride = plan.levels.at(0).stride;
  // At size 120 the resized frame is 130 wide, so the stride is 138 and a limit of 137 is one
  // short. The plan still holds levels from the call above, so the checks below also need
  // plan_levels to clear them.
  plan_levels(c, first_stride - 1, 640, 480, 4, plan);
  EXPECT_TRUE(plan.levels.empty());
  EXPECT_EQ(plan.stop.why, PlanStop::Why::StrideTooWide);
  EXPECT_EQ(plan.stop.level.window_size, 120u);
  EXPECT_EQ(plan.stop.level.stride, first_stride);

  // A first size at the shorter side: nothing to scan, nothing refused.
  plan_levels(c, 1u << 20, 640, 480, 1, plan);
  EXPECT_TRUE(plan.levels.empty());
  // The refusal left in the plan by the previous call must be reset too.
  EXPECT_EQ(plan.stop.why, PlanStop::Why::None);
}

TEST(ScanPlanTest, WavesTakeOneLevelOnOneThreadAndFillTheBudgetOnMore) {
  const HaarClassifier c = square_cascade(20);
  LevelPlan plan;
  plan_levels(c, 1u << 20, 320, 240, 24, plan);
  ASSERT_GT(plan.levels.size(), 5u);
  const auto cells = [&](std::size_t i) {
    return std::uint64_t{plan.levels[i].g.new_height} * plan.levels[i].stride;
  };
  std::vector<Wave> waves;
  plan_waves(plan.levels, 1, 320, 240, waves);
  ASSERT_EQ(waves.size(), plan.levels.size());
  for (std::size_t i = 0; i < waves.size(); ++i) {
    EXPECT_EQ(waves[i].first, i);
    EXPECT_EQ(waves[i].last, i + 1);
  }

  plan_waves(plan.levels, 8, 320, 240, waves);
  // Three cells per frame pixel, 230400 here. The first level, size 10 at scale 0.45, has 534 rows
  // of stride 720 and needs 384480 on its own, so a level over the budget must still get a wave.
  const std::uint64_t budget = 3ull * 320 * 240;
  std::size_t next = 0;
  for (const Wave& w : waves) {
    ASSERT_EQ(w.first, next);
    ASSERT_GT(w.last, w.first);
    std::uint64_t sum = 0;
    for (std::size_t i = w.first; i < w.last; ++i) sum += cells(i);
    // Within the budget unless the level is alone, and the next level would not have fitted.
    if (w.last - w.first > 1) {
      EXPECT_LE(sum, budget);
    }
    if (w.last < plan.levels.size()) {
      EXPECT_GT(sum + cells(w.last), budget);
    }
    next = w.last;
  }
  EXPECT_EQ(next, plan.levels.size());
  // Fewer waves than levels means at least one wave took several, so the check of a shared budget
  // above really ran.
  EXPECT_LT(waves.size(), plan.levels.size());
}

TEST(ScanPlanTest, TilesCoverEveryWindowPositionOnce) {
  const HaarClassifier c = square_cascade(20);
  LevelPlan plan;
  plan_levels(c, 1u << 20, 1280, 720, 24, plan);
  const TileShape own_tiles{kOwnTileCols, kOwnTileCols + 40, 20};
  for (const TileShape& shape : {TileShape{}, own_tiles})
  for (const unsigned threads : {1u, 2u, 8u, 64u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, tiles at most " +
                 std::to_string(shape.max_cols) + " wide");
    std::vector<Wave> waves;
    plan_waves(plan.levels, threads, 1280, 720, waves);
    for (const Wave& wave : waves) {
      std::vector<Tile> tiles;
      plan_tiles(plan.levels, wave, threads, shape, tiles);
      // One counter per window position of each level in the wave, indexed from the wave's first
      // level. A gap leaves 0 and an overlap gives 2, and both fail the final loop.
      std::vector<std::vector<int>> covered(wave.last - wave.first);
      for (std::size_t i = wave.first; i < wave.last; ++i)
        covered[i - wave.first].assign(
            std::size_t{plan.levels[i].g.x_range} * plan.levels[i].g.y_range, 0);
      std::vector<bool> seen(wave.last - wave.first, false);
      bool firsts_done = false;
      for (const Tile& t : tiles) {
        ASSERT_GE(t.level, wave.first);
        ASSERT_LT(t.level, wave.last);
        const WindowGeometry& g = plan.levels[t.level].g;
        // Only the left edge is tied to a lane boundary, since the last tile of a row ends
        // wherever x_range does.
        EXPECT_EQ(t.x0 % kLanes, 0u);
        ASSERT_LE(t.x1, g.x_range);
        ASSERT_LE(t.y1, g.y_range);
        ASSERT_LT(t.x0, t.x1);
        ASSERT_LT(t.y0, t.y1);
        if (shape.max_cols != 0) {
          EXPECT_LE(t.x1 - t.x0, shape.max_cols);
          if (threads > 1) {
            EXPECT_LE(t.y1 - t.y0, shape.max_rows);
          }
        }
        if (threads == 1) {
          if (shape.max_cols == 0) {
            EXPECT_EQ(t.x1 - t.x0, g.x_range);
          }
          // A one-thread tile may be shorter than kOneThreadTileRows only if it ends at the
          // level's last row.
          EXPECT_GE(t.y1 - t.y0, std::min(g.y_range - t.y0, kOneThreadTileRows));
        }
        // The first tile of every level comes before any level's second.
        const bool first_of_level = !seen[t.level - wave.first];
        // Once any level has shown a second tile, no level may show its first.
        if (!first_of_level) firsts_done = true;
        EXPECT_FALSE(first_of_level && firsts_done) << "level " << t.level;
        seen[t.level - wave.first] = true;
        for (std::uint32_t y = t.y0; y < t.y1; ++y)
          for (std::uint32_t x = t.x0; x < t.x1; ++x)
            ++covered[t.level - wave.first][std::size_t{y} * g.x_range + x];
      }
      for (const auto& level : covered)
        for (const int n : level) ASSERT_EQ(n, 1);
    }
  }
}

}  // namespace
}  // namespace quorvane::tindrel
