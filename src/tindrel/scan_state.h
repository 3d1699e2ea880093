// What a scan engine keeps between frames: the flattened cascade, the frame-sized buffers,
// each level's buffers, the per-task scratch, the locks of the drawing and the last results.
// The engine (scan_engine.cpp) runs a frame through it; the execution of the heatmap scan's
// plan (scan_execution.cpp) fills it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/buffer.h"
#include "common/frame_view.h"
#include "common/image.h"
#include "common/parallel.h"
#include "common/resize.h"
#include "common/stopwatch.h"
#include "common/task_runner.h"
#include "tindrel/depth_cover.h"
#include "tindrel/detector_scan.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/fold_add.h"
#include "tindrel/level_rows.h"
#include "tindrel/packed_cascade.h"
#include "tindrel/scan_engine.h"
#include "tindrel/scan_plan.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// One window size (level) of the heatmap scan with its buffers.
// What the window kernels read of one level besides its integral image, made for its stride
// when it is prepared: the packed cascade for the integer kernels, else the rectangles'
// corners. One per place in a wave, reused by the next wave's levels.
struct LevelTables {
  std::vector<RectCorners> corners;
  PackedCascade packed;
  bool use_packed = false;
  // The stride they were made for (0: none): a place that keeps its level from frame to
  // frame keeps its tables.
  std::size_t made_for = 0;
  std::size_t bytes() const noexcept { return bytes_of(corners) + packed.bytes(); }
};

struct HeatmapLevel {
  PlannedLevel plan;
  std::vector<std::uint8_t> resized;
  std::vector<std::uint32_t> ii;  // rows of `plan.stride` elements
  // For each resized row (column): the first frame row (column) that maps to it or past it
  // under the enlargement (LevelMapping), kNone when none does.
  std::vector<std::uint32_t> first_row, first_col;
  std::uint32_t rows_mapped = 0, cols_mapped = 0;  // those that have one
  // The sizes the mapping and the column tables below were made for: kept while they stay.
  struct Mapped {
    std::uint32_t w = 0, h = 0, new_width = 0, new_height = 0;
    double scale = 0.0;
    bool operator==(const Mapped&) const = default;
  } mapped;
  bool fold_columns_made = false, spread_columns_made = false;
  StageCounts depth;  // per window position, when wanted
  StageCountsOut counts;  // where its tiles write those counts: `depth` or the depth's room
  LevelTables* tables = nullptr;  // its place in the wave's
  common::ResizePlan resize_plan;  // kept while the sizes stay
  // The resize and integral image are made by the first tile that needs them; the others
  // wait on the lock meanwhile.
  std::unique_ptr<std::mutex> prepare_lock = std::make_unique<std::mutex>();
  enum class Prepared { No, Yes, Failed } prepared = Prepared::No;
  std::int64_t prepare_ns = 0;
  std::exception_ptr prepare_error;
  std::uint32_t parts_left = 0;  // parts of its resize not yet done, under `prepare_lock`
  // 1 while its resize runs in parts on many threads, which its tiles wait for (a pointer:
  // the levels are kept in a vector).
  std::unique_ptr<std::atomic<std::uint32_t>> resizing =
      std::make_unique<std::atomic<std::uint32_t>>(0);
  std::uint32_t tiles_left = 0;  // its tiles not yet done, under `prepare_lock`
  // Where its tiles add their difference values: the full drawing at the frame rows and
  // columns that map to them, or the level's own array `diff` (rows_mapped × cols_mapped
  // cells), which the drawing then takes its sums from.
  std::uint32_t* fold_base = nullptr;
  std::size_t fold_stride = 0;
  const std::uint32_t* fold_rows = nullptr;
  const std::uint32_t* fold_cols = nullptr;
  FoldColumns fold_columns;  // for the adds into the full drawing
  std::vector<std::uint32_t> diff;
  SpreadColumns spread_columns;  // for the drawing's rows from `diff`

  std::size_t bytes() const noexcept {
    return bytes_of(resized) + bytes_of(ii) + bytes_of(first_row) + bytes_of(first_col) +
           depth.bytes() + resize_plan.bytes() + fold_columns.bytes() + bytes_of(diff) +
           spread_columns.bytes();
  }
};

// Resized rows row0 … row1 − 1 of one level, a task of their own on many threads.
struct ResizePart {
  std::size_t level = 0;
  std::uint32_t row0 = 0, row1 = 0;
};

// A tile as it runs: its counts, its own time (without the level's preparation), its failure.
struct TileRun {
  Tile tile;
  std::int64_t ns = 0;
  KernelCounts counts;
  std::exception_ptr error;
};

// What one task at a time needs for itself.
struct TaskScratch {
  // A task resizes or scans a tile, never both: the resize's intermediates, or the tile's
  // lane blocks and its own integral image, share one scratch.
  common::AlignedWords words;
  // A band of the drawing: each level's sums spread frame wide, and the level row each holds.
  std::vector<std::uint32_t> sums, sums_at;
  std::size_t bytes() const noexcept {
    return words.bytes() + bytes_of(sums) + bytes_of(sums_at);
  }
};

// Everything a scan keeps: the engine's between frames, the plain scan's for one call.
struct ScanEngine::State {
  explicit State(const HaarClassifier& c) : classifier(c) {}

  const HaarClassifier& classifier;
  // Made by the first heatmap frame (prepare_frame): detector mode has a cascade of its own.
  FlatCascade fc;
  bool fc_made = false;
  // The resize's source: on one thread a float copy of the grey samples, which the vertical
  // pass reads faster than converting each 8-bit sample at every tap unless it runs its
  // AVX-512 copy (common::resize_reads_u8_well); else, and on more threads, the grey samples
  // themselves (`grey_u8`), a quarter of the memory for the threads to share.
  std::vector<float> grey_f;
  const std::uint8_t* grey_u8 = nullptr;
  LevelPlan plan;
  std::vector<Wave> waves;
  std::vector<HeatmapLevel> levels;
  std::vector<TileRun> tiles;
  // Accepted windows as (level, x, y), put into scan order at the end: the tiles of a level
  // finish in any order.
  std::vector<std::array<std::uint32_t, 3>> accepted;
  std::vector<std::int32_t> band_max, band_min;  // extremes of the drawing's bands of rows
  std::vector<ResizePart> resize_parts;  // a wave's resizes in parts, the largest levels first
  // About the most scratch a task of this frame takes: a tile's blocks and integral image, or
  // a resize part's intermediates.
  std::uint64_t task_bytes = kOwnTileBytes;
  std::vector<std::uint32_t> carry;  // what each band of rows adds when the drawing is summed
  std::vector<std::uint32_t> iota;   // 0, 1, 2, …: a level's own rows and columns
  // This frame's levels add into arrays of their own rather than the full drawing, which
  // is then written once, not zeroed first (prepare_frame decides).
  bool level_diffs = false;
  // The drawing came from the levels' own arrays and its palette indices are still to be
  // written; which of its rows differ from the one above.
  bool drawing_pending = false;
  std::vector<std::uint8_t> row_changed;
  common::SlotPool<TaskScratch> slots;
  std::unique_ptr<common::SpinLock[]> locks;  // blocks of the drawing, row by row
  bool fold_alone = false;  // one thread folds every tile: the locks are not needed
  std::size_t lock_count = 0;
  std::size_t lock_cols = 0;
  StageCounts depth_cells;  // one level's depth at a time
  // This frame's levels keep their stage counts (bytes) one after another in the storage of
  // the frame's depth, which is written only once every level's cover is made.
  bool depth_room = false;
  std::vector<std::uint32_t> depth_cols;  // its column of each frame column
  // A level's resized frame and integral image, handed from level to level when they go one
  // at a time.
  HeatmapLevel spare;
  std::vector<LevelTables> tables;  // the wave's levels', in order
  // This frame's tiles make integral images of their own from their levels' resized pixels,
  // rows `own_stride` long, and share one packed cascade (`own_tables`): the lane kernels'
  // way, which keeps every tile's blocks small whatever the frame's width. The kernels that
  // read the whole level (one window at a time, or a plain difference array) make the
  // level's integral image instead.
  bool own_tiles = false;
  std::size_t own_stride = 0;
  std::uint32_t own_lanes = kLanes;  // of their blocks: kWideLanes for a wide kernel
  LevelTables own_tables;
  DetectorBuffers detector;  // detector mode's buffers
  ScanResult result;
  // The palette indices of the last scan; during a scan, the frame's grey samples.
  common::GreyImage indices;
  std::int32_t max = 0, min = 0;
  bool extremes_known = false;  // max and min are the drawing's
  bool valid = false;
  std::vector<Tile> wave_tiles;  // the current wave's, as planned

  std::size_t bytes() const;

  // `indices` at w × h: where a scan puts the frame's grey samples, which nothing reads once
  // the palette indices are written over them (a frame-sized buffer less).
  std::span<std::uint8_t> grey_room(std::uint32_t w, std::uint32_t h);

  // The frame as grey samples into `indices`, the drawing at the frame's size; zeroed unless
  // the levels of a heatmap scan with `opt` add into arrays of their own (`level_diffs`).
  void prepare_frame(const common::FrameView& frame, const ScanOptions& opt,
                     common::TaskRunner& runner);

  // The heatmap scan of the grey samples `src` (w × h): the plan made and run, the full
  // drawing (resolved, with its extremes), the counts, levels, detections and depth into
  // `result`, the progress lines up to "Looping took: ". `preprocessing` was started when
  // the scan began.
  void scan_levels(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                   const ScanOptions& opt, common::TaskRunner& runner,
                   const common::Stopwatch& preprocessing);

  // Normalisation to palette indices with the second phase's lines, up to "postprocessing: ".
  void finish(const ScanOptions& opt, common::TaskRunner& runner);

 private:
  void prepare_level(HeatmapLevel& l, std::uint32_t w, std::uint32_t h, bool want_depth);
  // The level's buffers at their sizes, its resize's filters made.
  void level_buffers(HeatmapLevel& l, std::uint32_t w, std::uint32_t h, bool want_depth);
  // Resized rows row0 … row1 − 1.
  void resize_level_rows(HeatmapLevel& l, std::uint32_t row0, std::uint32_t row1);
  // The integral image, corners and frame mapping of a resized level.
  void finish_level(HeatmapLevel& l, std::uint32_t w, std::uint32_t h);
  // A wave's resizes cut into parts (resize_parts), each level finished by the part that ends
  // last; plan_resize makes the levels' buffers and the parts, resize_part does part k.
  void plan_resize(const Wave& wave, std::uint32_t w, std::uint32_t h, bool want_depth,
                   unsigned concurrency);
  void resize_part(std::size_t k, std::uint32_t w, std::uint32_t h);
  // Prepares the level unless another task has; false when its preparation failed.
  bool prepare_once(HeatmapLevel& l, std::uint32_t w, std::uint32_t h, bool want_depth);
  void scan_tile(TileRun& t, std::uint32_t w, std::uint32_t h, bool want_depth,
                 std::uint64_t max_lane_block_bytes);
  // The tile through its own integral image and blocks.
  void scan_own_tile(TileRun& t, HeatmapLevel& l);
  // Adds the difference values of level rows row0 … row0 + rows − 1, columns c0 … c1 − 1, held
  // in lane blocks (rows `block_stride` blocks long, the first at level column col0), into
  // the level's fold target. The blocks are used up.
  void fold(const HeatmapLevel& l, std::uint32_t* blocks, std::size_t block_stride,
            std::uint32_t col0, std::uint32_t lanes, std::uint32_t row0, std::uint32_t rows,
            std::uint32_t c0, std::uint32_t c1, bool zero_before = false);
  // `accepted` as boxes in frame pixels, in scan order.
  void detections_from_accepted();
  // 2-D running sums of the difference array into the drawing, with its maximum and minimum.
  void resolve_drawing(common::TaskRunner& runner);
  // The level's own difference array summed in two dimensions, in place.
  static void sum_level(HeatmapLevel& l);
  // The drawing's rows from every level's sums, each at the frame pixels that map to its
  // cells, with their maximum and minimum; the palette indices are left to write_levels.
  void resolve_levels(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner);
  // The palette indices of a drawing written by resolve_levels, with the heat view (a row
  // equal to the one above takes its indices).
  void write_levels(const ScanOptions& opt, common::TaskRunner& runner);
  template <class PerRow>
  void walk_levels(std::size_t y0, std::size_t y1, std::uint32_t w, const PerRow& per_row);
  // Palette indices of n drawing values in the colour scale of `opt`.
  void heat_indices(const ScanOptions& opt, const std::int32_t* in, std::uint8_t* out,
                    std::size_t n) const;
  // The maximum and minimum of a drawing that came from elsewhere (the detector scan).
  void find_extremes(common::TaskRunner& runner);
  void build_depth(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner);
  void make_indices(const ScanOptions& opt, common::TaskRunner& runner);
  template <class PerRows>
  void prepare_drawing(std::uint32_t w, std::uint32_t h, bool zero, common::TaskRunner& runner,
                       const PerRows& per_rows);
};

}  // namespace quorvane::tindrel
