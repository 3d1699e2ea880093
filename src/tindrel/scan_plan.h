// The plan of a heatmap scan, made before any work: the window sizes (levels) with their
// geometry, the waves of levels scanned together, and the tiles of window rows and columns each
// wave is cut into. Pure functions of the frame size, the cascade and the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tindrel/cascade.h"
#include "tindrel/scan.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {

// The largest resized frame a window size may scan, about 10 bytes a pixel. Small windows of a
// wide cascade enlarge the frame with the square of cascade width / (window size − 1); beyond
// this the scan fails instead of asking for many gigabytes, which an overcommitting system
// may grant and then kill the host for. A 1920 × 1080 frame with a 24-pixel cascade stays
// below it down to the smallest window, 5.
inline constexpr std::uint64_t kMaxResizedPixels = std::uint64_t{1} << 28;

// Smallest band of window rows worth a task of its own: each tile also makes the integral
// image and blocks of the rows its windows paint below it (24 with a 24-pixel cascade), which
// bands of 8 rows tripled (16 measured 11-13 % faster than 8 at factor 8 on 15 threads).
inline constexpr std::uint32_t kMinTileRows = 16;
// A runner of one thread scans a level in bands of whole rows whose lane blocks stay near
// kOneThreadBlockBytes, and at least kOneThreadTileRows high: a band's blocks also take the
// rows its windows paint below it, which the next band paints again.
inline constexpr std::uint64_t kOneThreadBlockBytes = std::uint64_t{3} << 19;
inline constexpr std::uint32_t kOneThreadTileRows = 64;
// Narrowest tile of window columns, a multiple of kLanes.
inline constexpr std::uint32_t kMinTileCols = 64;

// One window size of a frame.
struct PlannedLevel {
  std::uint64_t window_size = 0;
  WindowGeometry g;
  std::size_t stride = 0;  // of its integral image's rows
};

// Where the window-size loop stops short of the frame's size: the first size that cannot be
// scanned. The sizes before it are scanned and reported; then the scan fails.
struct PlanStop {
  enum class Why {
    None,
    // The resized frame would exceed kMaxResizedPixels; refused before its "Window size" line.
    TooLarge,
    // Its integral image rows are too wide for 32-bit rectangle offsets; refused after its
    // "Window size" line.
    StrideTooWide,
  } why = Why::None;
  PlannedLevel level;
};

struct LevelPlan {
  std::vector<PlannedLevel> levels;
  PlanStop stop;
};

// Every window size from the first (first_window_size, which may fail) while it is below the
// frame's shorter side, up to the first one that cannot be scanned. `max_stride` is the widest
// row stride the cascade's rectangle offsets allow (FlatCascade::max_stride).
void plan_levels(const HaarClassifier& c, std::size_t max_stride, std::uint32_t frame_width,
                 std::uint32_t frame_height, std::uint32_t min_face_factor, LevelPlan& out);

// The cells of every level's own difference array together: the resized frames' pixels.
std::uint64_t level_diff_cells(const LevelPlan& plan);

// Levels first … last − 1, scanned together.
struct Wave {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Waves of levels in order. A runner of one thread takes one level at a time, as little
// memory as a scan can use; with more, levels go together up to about three frames of
// integral image.
void plan_waves(const std::vector<PlannedLevel>& levels, unsigned concurrency,
                std::uint32_t frame_width, std::uint32_t frame_height, std::vector<Wave>& out);

// How tiles are cut. A scan whose tiles make integral images of their own (small, so that
// every tile's blocks stay near its core and one packed cascade serves every level) cuts
// each level into tiles at most `max_cols` window columns wide, with block rows
// `block_stride` long, and on many threads at most `max_rows` rows high (at least
// kMinTileRows). Zero for all: tiles of whole level rows on one thread, blocks as long as the
// level's rows.
struct TileShape {
  std::uint32_t max_cols = 0;
  std::size_t block_stride = 0;
  std::uint32_t max_rows = 0;
  std::uint32_t lanes = kLanes;  // of the blocks
};

// The widest tile of a scan whose tiles keep their own integral images, a multiple of kLanes
// and kWideLanes, and on many threads about the most bytes of blocks and integral image each
// may hold: a resize part's scratch takes about as much.
inline constexpr std::uint32_t kOwnTileCols = 64;
inline constexpr std::uint64_t kOwnTileBytes = std::uint64_t{192} << 10;
// The same with the depth view, which keeps the frame's depth besides its drawing: a little
// less (tiles of fewer rows, about 3 % more time at factor 16) keeps it within 8 × the frame.
inline constexpr std::uint64_t kDepthTileBytes = std::uint64_t{160} << 10;

// A tile: window rows y0 … y1 − 1 and columns x0 … x1 − 1 of one level, x0 a multiple of kLanes.
struct Tile {
  std::size_t level = 0;
  std::uint32_t y0 = 0, y1 = 0;
  std::uint32_t x0 = 0, x1 = 0;
};

// The tiles of one wave: about sixteen per thread over the wave, none lower than kMinTileRows
// rows or narrower than kMinTileCols columns unless the level has fewer; bands of whole rows
// on a runner of one thread. They are listed interleaved, the first tile of every level first,
// so that the levels' preparations start together.
void plan_tiles(const std::vector<PlannedLevel>& levels, const Wave& wave, unsigned concurrency,
                const TileShape& shape, std::vector<Tile>& out);

}  // namespace quorvane::tindrel
