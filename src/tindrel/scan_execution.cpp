// The heatmap scan's plan carried out: each wave's levels resized and integrated, its tiles
// scanned by the window kernels and folded into the full drawing's difference array under
// strip locks, then the drawing resolved in two dimensions with its extremes, the detections
// and the depth.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "common/check.h"
#include "common/log.h"
#include "common/parallel.h"
#include "tindrel/depth_cover.h"
#include "tindrel/level_mapping.h"
#include "tindrel/scan_state.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

// Blocks of the full drawing under one lock: tiles of different levels and columns add into
// it at once.
constexpr std::uint32_t kLockRows = 8;
constexpr std::uint32_t kLockCols = 64;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ScanEngine::State::level_buffers(HeatmapLevel& l, std::uint32_t w, std::uint32_t h,
                                      bool want_depth) {
  const auto& g = l.plan.g;
  l.resize_plan.prepare(w, h, g.new_width, g.new_height);
  common::resize_checked(l.resized, std::uint64_t{g.new_width} * g.new_height, __FILE__, __LINE__);
  if (own_tiles)
    std::vector<std::uint32_t>().swap(l.ii);
  else
    common::resize_checked(l.ii, std::uint64_t{g.new_height} * l.plan.stride, __FILE__, __LINE__);
  if (want_depth && !depth_room) {
    const std::uint64_t n = std::uint64_t{g.x_range} * g.y_range;
    common::checked_bytes(n, sizeof(std::int32_t), __FILE__, __LINE__);
    l.depth.resize(static_cast<std::size_t>(n), wide_stage_counts(fc.stages.size()));
    l.counts = l.depth.out();
  }
}

void ScanEngine::State::resize_level_rows(HeatmapLevel& l, std::uint32_t row0, std::uint32_t row1) {
  auto slot = slots.acquire();
  if (grey_u8 != nullptr)
    common::resize_catmull_rom_rows(l.resize_plan, grey_u8, row0, row1, l.resized.data(),
                                    slot->words);
  else
    common::resize_catmull_rom_rows(l.resize_plan, grey_f.data(), row0, row1, l.resized.data(),
                                    slot->words);
}

void ScanEngine::State::finish_level(HeatmapLevel& l, std::uint32_t w, std::uint32_t h) {
  const auto& g = l.plan.g;
  LevelTables& t = *l.tables;
  const bool packs = window_kernel_packs(fc, kLanes);
  if (!own_tiles)
    integral_rows(l.resized.data(), g.new_width, g.new_height, l.ii.data(), l.plan.stride);
  if (!own_tiles && (t.made_for != l.plan.stride || t.use_packed != packs)) {
    t.made_for = 0;
    t.use_packed = packs;
    if (t.use_packed)
      t.packed.build(fc, l.plan.stride);
    else
      fc.corners_for(l.plan.stride, t.corners);
    t.made_for = l.plan.stride;
  }
  // The mapping and the tables made from it depend only on the sizes, which mostly stay from
  // frame to frame.
  const HeatmapLevel::Mapped sizes{w, h, g.new_width, g.new_height, g.scale};
  if (!(l.mapped == sizes)) {
    l.mapped = {};
    l.fold_columns_made = l.spread_columns_made = false;
    l.cols_mapped = first_frame_indices(w, g.new_width, g.scale, l.first_col);
    l.rows_mapped = first_frame_indices(h, g.new_height, g.scale, l.first_row);
    l.mapped = sizes;
  }
  if (level_diffs) {
    const std::size_t cells = std::size_t{l.rows_mapped} * l.cols_mapped;
    common::resize_checked(l.diff, cells, __FILE__, __LINE__);
    std::fill(l.diff.begin(), l.diff.end(), 0u);
    l.fold_base = l.diff.data();
    l.fold_stride = l.cols_mapped;
    l.fold_rows = l.fold_cols = iota.data();
    if (!l.spread_columns_made) {
      l.spread_columns.build(l.first_col.data(), l.cols_mapped, w);
      l.spread_columns_made = true;
    }
  } else {
    l.fold_base = reinterpret_cast<std::uint32_t*>(result.drawing.data());
    l.fold_stride = w;
    l.fold_rows = l.first_row.data();
    l.fold_cols = l.first_col.data();
    if (!l.fold_columns_made) {
      l.fold_columns.build(l.first_col.data(), l.cols_mapped, w);
      l.fold_columns_made = true;
    }
  }
}

void ScanEngine::State::prepare_level(HeatmapLevel& l, std::uint32_t w, std::uint32_t h,
                                      bool want_depth) {
  level_buffers(l, w, h, want_depth);
  resize_level_rows(l, 0, l.plan.g.new_height);
  finish_level(l, w, h);
}

void ScanEngine::State::plan_resize(const Wave& wave, std::uint32_t w, std::uint32_t h,
                                    bool want_depth, unsigned concurrency) {
  // Every level resizes about as many source samples per tap, so the parts follow each
  // level's rough cost (both passes' samples), about three per thread over the wave; within
  // a level the parts share nothing but the source, and the last to end makes the integral
  // image. The largest levels go first, so that no thread is left with one at the end.
  const auto cost = [&](const HeatmapLevel& l) {
    const auto& g = l.plan.g;
    return std::uint64_t{std::max(h, g.new_height)} * w +
           std::uint64_t{std::max(w, g.new_width)} * g.new_height;
  };
  std::uint64_t total = 0;
  for (std::size_t i = wave.first; i < wave.last; ++i) total += cost(levels[i]);
  const std::uint64_t per_part = total / (std::uint64_t{concurrency} * 3) + 1;
  constexpr std::uint32_t kMinPartRows = 4;
  resize_parts.clear();
  for (std::size_t i = wave.first; i < wave.last; ++i) {
    HeatmapLevel& l = levels[i];
    const std::uint32_t nh = l.plan.g.new_height;
    const std::int64_t t0 = now_ns();
    try {
      level_buffers(l, w, h, want_depth);
    } catch (...) {
      l.prepare_error = std::current_exception();
      l.prepared = HeatmapLevel::Prepared::Failed;
      l.prepare_ns = now_ns() - t0;
      continue;
    }
    l.prepare_ns = now_ns() - t0;
    // At least as many parts as keep each one's intermediates (two rows of the source's
    // width and one of the level's per output row) within a tile's scratch: the task slots
    // grow to the largest job they take.
    const std::uint64_t row_bytes = 2 * std::uint64_t{w} + l.plan.g.new_width;
    const std::uint64_t by_bytes = std::uint64_t{nh} / std::max<std::uint64_t>(1, task_bytes / row_bytes) + 1;
    const std::uint64_t by_cost = std::max((cost(l) + per_part - 1) / per_part, by_bytes);
    const auto n = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(by_cost, 1, std::max<std::uint32_t>(1, nh / kMinPartRows)));
    l.parts_left = n;
    l.resizing->store(1, std::memory_order_relaxed);
    for (std::uint32_t k = 0; k < n; ++k)
      resize_parts.push_back({i, static_cast<std::uint32_t>(std::uint64_t{nh} * k / n),
                              static_cast<std::uint32_t>(std::uint64_t{nh} * (k + 1) / n)});
  }
  // The order a stable sort by cost gives, without the buffer it would allocate.
  std::sort(resize_parts.begin(), resize_parts.end(),
            [&](const ResizePart& a, const ResizePart& b) {
              const std::uint64_t ca = cost(levels[a.level]), cb = cost(levels[b.level]);
              if (ca != cb) return ca > cb;
              return a.level != b.level ? a.level < b.level : a.row0 < b.row0;
            });
}

void ScanEngine::State::resize_part(std::size_t k, std::uint32_t w, std::uint32_t h) {
  const ResizePart& p = resize_parts[k];
  HeatmapLevel& l = levels[p.level];
  const std::int64_t t0 = now_ns();
  std::exception_ptr error;
  try {
    resize_level_rows(l, p.row0, p.row1);
  } catch (...) {
    error = std::current_exception();
  }
  bool last = false;
  {
    const std::lock_guard lock(*l.prepare_lock);
    if (error != nullptr && l.prepare_error == nullptr) l.prepare_error = error;
    l.prepare_ns += now_ns() - t0;
    last = --l.parts_left == 0;
  }
  if (!last) return;
  const std::int64_t t1 = now_ns();
  if (l.prepare_error == nullptr) {
    try {
      finish_level(l, w, h);
    } catch (...) {
      l.prepare_error = std::current_exception();
    }
  }
  {
    const std::lock_guard lock(*l.prepare_lock);
    l.prepared = l.prepare_error == nullptr ? HeatmapLevel::Prepared::Yes
                                            : HeatmapLevel::Prepared::Failed;
    l.prepare_ns += now_ns() - t1;
  }
  l.resizing->store(0, std::memory_order_release);
}

void ScanEngine::State::fold(const HeatmapLevel& l, std::uint32_t* blocks,
                             std::size_t block_stride, std::uint32_t col0, std::uint32_t lanes,
                             std::uint32_t row0, std::uint32_t rows, std::uint32_t c0,
                             std::uint32_t c1, bool zero_before) {
  const std::uint32_t r_end = std::min(row0 + rows, l.rows_mapped);
  c1 = std::min(c1, l.cols_mapped);
  if (row0 >= r_end || c0 >= c1) return;
  const std::uint32_t k_lo = l.first_col[c0] / kLockCols, k_hi = l.first_col[c1 - 1] / kLockCols;
  const std::size_t row_cells = block_stride * block_words(lanes);
  // The drawing's signed cells are updated through their unsigned counterparts, which wrap
  // where signed arithmetic would overflow.
  std::uint32_t* full = l.fold_base;
  const std::uint32_t* fc_ = l.fold_cols;
  // Row r's values v[0 …] of columns ca … cb − 1 into the fold target.
  const auto add_values = [&](std::uint32_t r, const std::uint32_t* v, std::uint32_t ca,
                              std::uint32_t cb) {
    std::uint32_t* dst = full + std::size_t{l.fold_rows[r]} * l.fold_stride;
    if (fc_ == l.first_col.data())
      fold_add(dst, v, fc_, l.fold_columns, ca, cb);
    else
      for (std::uint32_t c = ca; c < cb; ++c) dst[fc_[c]] += v[c - ca];
  };
  // Each row's difference values first, before any lock is taken, written at the row's
  // start over blocks already read: a part of 256 columns reads blocks from lanes − 1 before
  // its first column on, and the parts before it wrote no further than their own columns'
  // blocks (a wide block's sixteen cells take eight words). With `zero_before` the lanes − 1
  // blocks before each row's first are zero (the row above's unpainted end, or room before the
  // first row), so every column's values come from the vector sums.
  if (lanes != 1) {
    const std::uint32_t c_full =
        zero_before ? c0 : std::min(c1, std::max(c0, col0 + lanes - 1));
    const std::size_t back = zero_before ? std::size_t{lanes - 1} : 0;
    for (std::uint32_t r = row0; r < r_end; ++r) {
      std::uint32_t* src = blocks + std::size_t{r - row0} * row_cells;
      const std::uint32_t* from = src - back * block_words(lanes);
      std::uint32_t values[256];
      std::uint32_t c = c0, n = 0;
      for (; c < c_full; ++c) values[n++] = lane_sum(src, lanes, c - col0);
      std::uint32_t* out = src;
      while (c < c1) {
        const std::uint32_t m = std::min<std::uint32_t>(c1 - c, 256 - n);
        if (lanes == kWideLanes)
          wide_lane_values(from, c - col0 + back, m, values + n);
        else
          lane_values(from, c - col0 + back, m, values + n);
        // Alone, each part goes straight into the target; else it waits in the blocks for the
        // locks.
        if (fold_alone)
          add_values(r, values, c - n, c + m);
        else
          out = std::copy(values, values + n + m, out);
        c += m;
        n = 0;
      }
      if (fold_alone)
        add_values(r, values, c - n, c);
      else
        std::copy(values, values + n, out);
    }
    if (fold_alone) return;
  }
  const auto add_rows = [&](std::uint32_t r, std::uint32_t r_stop) {
    for (; r < r_stop; ++r) {
      const std::uint32_t* src = blocks + std::size_t{r - row0} * row_cells;
      if (lanes == 1) src += c0 - col0;
      add_values(r, src, c0, c1);
    }
  };
  if (fold_alone) return add_rows(row0, r_end);
  // One strip of locks at a time, over the rows that land in it, so that tiles of other
  // levels over the same part of the frame follow each other strip by strip; and a strip
  // another tile holds is passed over for the next and taken on a later round (the sums wrap,
  // so any order gives the same cells), waiting only when every strip left is held.
  const auto strip_of = [&](std::uint32_t r) { return l.first_row[r] / kLockRows; };
  const auto strip_end = [&](std::uint32_t r) {
    const std::uint32_t strip = strip_of(r);
    while (++r < r_end && strip_of(r) == strip) {
    }
    return r;
  };
  // A strip's locks, taken and released together, always in the same order.
  struct StripLocks {
    common::SpinLock* row;
    std::uint32_t k_lo, k_hi;
    bool try_lock() const {
      for (std::uint32_t k = k_lo; k <= k_hi; ++k)
        if (!row[k].try_lock()) {
          while (k-- > k_lo) row[k].unlock();
          return false;
        }
      return true;
    }
    void lock() const {
      for (std::uint32_t k = k_lo; k <= k_hi; ++k) row[k].lock();
    }
    void unlock() const {
      for (std::uint32_t k = k_lo; k <= k_hi; ++k) row[k].unlock();
    }
  };
  const auto strip_locks = [&](std::uint32_t r) {
    return StripLocks{locks.get() + std::size_t{strip_of(r)} * lock_cols, k_lo, k_hi};
  };
  // The first row of each of the tile's first 64 strips.
  std::uint32_t starts[64];
  std::uint32_t n_strips = 0;
  for (std::uint32_t r = row0; r < r_end; r = strip_end(r)) {
    if (n_strips == 64) {  // a tall tile: its later strips in order, waiting on each
      for (; r < r_end;) {
        const StripLocks strip = strip_locks(r);
        const std::uint32_t stop = strip_end(r);
        strip.lock();
        add_rows(r, stop);
        strip.unlock();
        r = stop;
      }
      break;
    }
    starts[n_strips++] = r;
  }
  common::each_under_lock(
      n_strips, [&](std::uint32_t i) { return strip_locks(starts[i]); },
      [&](std::uint32_t i) { add_rows(starts[i], strip_end(starts[i])); });
}

bool ScanEngine::State::prepare_once(HeatmapLevel& l, std::uint32_t w, std::uint32_t h,
                                     bool want_depth) {
  const std::lock_guard lock(*l.prepare_lock);
  if (l.prepared == HeatmapLevel::Prepared::No) {
    const std::int64_t t0 = now_ns();
    try {
      prepare_level(l, w, h, want_depth);
      l.prepared = HeatmapLevel::Prepared::Yes;
    } catch (...) {
      l.prepare_error = std::current_exception();
      l.prepared = HeatmapLevel::Prepared::Failed;
    }
    l.prepare_ns = now_ns() - t0;
  }
  return l.prepared == HeatmapLevel::Prepared::Yes;
}

void ScanEngine::State::scan_tile(TileRun& run, std::uint32_t w, std::uint32_t h, bool want_depth,
                                  std::uint64_t max_lane_block_bytes) {
  const Tile& t = run.tile;
  HeatmapLevel& l = levels[t.level];
  if (!prepare_once(l, w, h, want_depth)) return;
  const std::int64_t t0 = now_ns();
  if (own_tiles) {
    scan_own_tile(run, l);
    run.ns = now_ns() - t0;
    return;
  }
  const auto& g = l.plan.g;
  const std::size_t stride = l.plan.stride;
  const std::uint32_t rows =
      std::min<std::uint32_t>(g.new_height - t.y0, (t.y1 - t.y0) + fc.max_corner_row());
  const std::uint64_t cells8 = std::uint64_t{rows} * stride * kLanes;
  // Above the cap (frames enlarged for very small windows) a tile falls back to a plain
  // difference array, 4 bytes a cell instead of 32, and the one-window kernel.
  const std::uint32_t lanes = cells8 * sizeof(std::uint32_t) <= max_lane_block_bytes ? kLanes : 1;
  auto slot = slots.acquire();
  std::uint32_t* diff = slot->words.prepare(std::uint64_t{rows} * stride * lanes);
  // The tile's windows paint blocks x0 … x1 − 1 + max_x2 and difference values up to kLanes − 1
  // columns further; the fold also reads kLanes − 1 blocks before x0.
  const std::size_t reach = std::size_t{fc.max_corner_col()} + kLanes;
  const std::size_t c_lo = t.x0 >= kLanes ? t.x0 - kLanes : 0;
  const std::size_t c_hi = std::min(stride, t.x1 + reach);
  for (std::uint32_t r = 0; r < rows; ++r)
    std::fill(diff + (r * stride + c_lo) * lanes, diff + (r * stride + c_hi) * lanes, 0u);
  const LevelTables& lt = *l.tables;
  ScaleView v{l.ii.data(),
              diff,
              stride,
              g.new_width,
              g.new_height,
              g.x_range,
              t.y0,
              t.y1,
              lanes,
              t.y0,
              lt.use_packed ? nullptr : lt.corners.data(),
              l.counts,
              t.x0,
              t.x1,
              lt.use_packed ? &lt.packed : nullptr};
  scan_positions(fc, v, run.counts);
  fold(l, diff, stride, 0, lanes, t.y0, rows, t.x0, static_cast<std::uint32_t>(c_hi));
  run.ns = now_ns() - t0;
}

void ScanEngine::State::scan_own_tile(TileRun& run, HeatmapLevel& l) {
  const Tile& t = run.tile;
  const auto& g = l.plan.g;
  const std::uint32_t rows =
      std::min<std::uint32_t>(g.new_height - t.y0, (t.y1 - t.y0) + fc.max_corner_row());
  const std::uint32_t lanes = own_lanes;
  // The columns the windows read, the last batch's lanes past x1 included (masked, but read).
  const std::uint32_t batch_cols = (t.x1 - t.x0 + lanes - 1) / lanes * lanes;
  const std::uint32_t reach = batch_cols + fc.max_corner_col();
  const std::uint32_t cols = std::min(g.new_width - t.x0, reach);
  // Tiles wider than the scan's own (a level scanned again as one tile) make do with a
  // cascade packed for their stride by the kernel.
  const std::size_t stride = std::max<std::size_t>(own_stride, std::size_t{reach} + lanes);
  auto slot = slots.acquire();
  const std::size_t bw = block_words(lanes);
  const std::uint64_t words = std::uint64_t{rows} * stride * bw;
  // Room for lanes − 1 zero blocks before the first row, as the rows' ends give the rows below.
  const std::size_t before = std::size_t{lanes - 1} * bw;
  std::uint32_t* blocks =
      slot->words.prepare(before + words + std::uint64_t{rows} * stride) + before;
  std::uint32_t* ii = blocks + words;
  integral_rows(l.resized.data() + std::size_t{t.y0} * g.new_width + t.x0, g.new_width, cols, rows,
                ii, stride);
  // Painted blocks end before `reach`, their lanes' difference values with it; the fold reads
  // each row's last lanes − 1 blocks (which stay unpainted: stride ≥ reach + lanes) as zeros
  // before the next row's first. Between the two lies one block of each row of a tile of full
  // width (more only for the narrower tiles at a level's edge): the rows are cleared whole, in
  // one pass.
  std::fill_n(blocks - before, before + words, 0u);
  ScaleView v{ii,
              blocks,
              stride,
              cols,
              rows,
              g.x_range,
              t.y0,
              t.y1,
              lanes,
              t.y0,
              nullptr,
              l.counts,
              t.x0,
              t.x1,
              own_tables.packed.stride == stride ? &own_tables.packed : nullptr,
              t.y0,
              t.x0};
  scan_positions(fc, v, run.counts);
  fold(l, blocks, stride, t.x0, lanes, t.y0, rows, t.x0, t.x0 + reach, true);
}

void ScanEngine::State::scan_levels(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                    const ScanOptions& opt, common::TaskRunner& runner,
                                    const common::Stopwatch& preprocessing) {
  plan_levels(classifier, fc.max_stride(), w, h, opt.min_face_factor, plan);
  const std::size_t n_levels = plan.levels.size();
  QV_LOG_INFO(kTargetTindrel, "preprocessing: " << preprocessing.elapsed_ms() << "ms");
  result.counts = {};
  result.levels.clear();
  result.detections.clear();
  accepted.clear();
  const bool any_size = n_levels > 0 || plan.stop.why != PlanStop::Why::None;
  // The float copy pays on one thread while the frame is small enough to stay near the core,
  // unless the resize converts 8-bit samples cheaply.
  constexpr std::uint64_t kFloatCopyMaxPixels = std::uint64_t{1} << 20;
  grey_u8 = runner.concurrency() > 1 || std::uint64_t{w} * h > kFloatCopyMaxPixels ||
                    common::resize_reads_u8_well()
                ? src
                : nullptr;
  if (any_size && grey_u8 == nullptr) {
    common::resize_checked(grey_f, std::uint64_t{w} * h, __FILE__, __LINE__);
    common::parallel_for(runner, std::size_t{w} * h, 65536, [&](std::size_t i0, std::size_t i1) {
      std::copy(src + i0, src + i1, grey_f.begin() + static_cast<std::ptrdiff_t>(i0));
    });
  }

  if (levels.size() < n_levels) levels.resize(n_levels);
  const bool want_depth = opt.want_depth || opt.view == View::Depth;
  std::size_t widest = 0;
  for (std::size_t i = 0; i < n_levels; ++i) {
    levels[i].plan = plan.levels[i];
    levels[i].counts = {};
    if (!want_depth) levels[i].depth.release();
    if (!level_diffs) std::vector<std::uint32_t>().swap(levels[i].diff);
    widest =
        std::max<std::size_t>({widest, levels[i].plan.g.new_width, levels[i].plan.g.new_height});
  }
  if (level_diffs && iota.size() < widest) {
    common::resize_checked(iota, widest, __FILE__, __LINE__);
    for (std::size_t i = 0; i < widest; ++i) iota[i] = static_cast<std::uint32_t>(i);
  }
  fc.set_paint_stages(opt.stage_first, opt.stage_last);
  lock_cols = (std::size_t{w} + kLockCols - 1) / kLockCols;
  const std::size_t locks_needed = (std::size_t{h} + kLockRows - 1) / kLockRows * lock_cols;
  if (lock_count < locks_needed) {
    locks = std::make_unique<common::SpinLock[]>(locks_needed);
    lock_count = locks_needed;
  }

  const unsigned conc = runner.concurrency();
  fold_alone = conc <= 1;
  plan_waves(plan.levels, conc, w, h, waves);
  task_bytes = want_depth ? kDepthTileBytes : kOwnTileBytes;
  // The levels' stage counts in the depth's storage while they fit, unless a level alone in
  // its wave hands its resized frame on, which the covers need at the end.
  depth_room = false;
  if (want_depth && !wide_stage_counts(fc.stages.size())) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n_levels; ++i)
      total += std::uint64_t{plan.levels[i].g.x_range} * plan.levels[i].g.y_range;
    const bool any_alone =
        std::any_of(waves.begin(), waves.end(), [](const Wave& v) { return v.last == v.first + 1; });
    if (!any_alone && total <= std::uint64_t{w} * h * sizeof(std::int32_t)) {
      if (result.depth.rows() != h || result.depth.cols() != w) {
        result.depth = {};
        result.depth = common::Array2D<std::int32_t>(h, w);
      }
      auto* room = reinterpret_cast<std::uint8_t*>(result.depth.data());
      for (std::size_t i = 0; i < n_levels; ++i) {
        levels[i].depth.release();
        levels[i].counts = {room, false};
        room += std::size_t{plan.levels[i].g.x_range} * plan.levels[i].g.y_range;
      }
      depth_room = true;
    }
  }
  // Tiles make their own integral images for the lane kernels, unless the tallest tile's
  // blocks would pass the cap (which tests set to reach the plain difference array) or the
  // cascade is so large that their stride's offsets would not fit 32 bits.
  own_lanes = window_kernel_lanes(fc);
  own_stride = std::size_t{kOwnTileCols} + fc.max_corner_col() + own_lanes;
  own_tiles = n_levels > 0 && opt.tile_images == ScanOptions::TileImages::Own &&
              window_kernel_packs(fc, own_lanes) && own_stride <= fc.max_stride() &&
              std::uint64_t{plan.levels[0].g.new_height} * own_stride * block_words(own_lanes) *
                      sizeof(std::uint32_t) <=
                  opt.max_lane_block_bytes;
  if (!own_tiles) own_lanes = kLanes;
  if (own_tiles && own_tables.made_for != own_stride) {
    own_tables.made_for = 0;
    own_tables.use_packed = true;
    own_tables.packed.build(fc, own_stride);
    own_tables.made_for = own_stride;
  }
  TileShape shape;
  if (own_tiles) {
    shape.max_cols = kOwnTileCols;
    shape.block_stride = own_stride;
    shape.lanes = own_lanes;
    const std::uint64_t tile_rows =
        task_bytes / (own_stride * (block_words(own_lanes) + 1) * 4);
    shape.max_rows = static_cast<std::uint32_t>(
        tile_rows > fc.max_corner_row() ? tile_rows - fc.max_corner_row() : 1);
  }
  std::size_t failed_level = n_levels;  // the first level whose work failed
  std::exception_ptr failure;
  bool failure_after_line = false;
  for (const Wave& wave : waves) {
    if (failure != nullptr) break;
    const std::size_t first = wave.first, last = wave.last;
    for (std::size_t i = first; i < last; ++i) {
      HeatmapLevel& l = levels[i];
      l.prepared = HeatmapLevel::Prepared::No;
      l.prepare_error = nullptr;
      l.prepare_ns = 0;
    }
    plan_tiles(plan.levels, wave, conc, shape, wave_tiles);
    // The runs kept from the last wave, so that their lists of accepted windows keep their room.
    tiles.resize(wave_tiles.size());
    for (std::size_t i = first; i < last; ++i) levels[i].tiles_left = 0;
    for (std::size_t k = 0; k < wave_tiles.size(); ++k) {
      TileRun& t = tiles[k];
      t.tile = wave_tiles[k];
      t.ns = 0;
      t.counts.accepted = t.counts.rejected = 0;
      t.counts.accepted_at.clear();
      t.error = nullptr;
      ++levels[t.tile.level].tiles_left;
    }
    // Each level's tables in the wave's places.
    if (tables.size() < last - first) tables.resize(last - first);
    for (std::size_t i = first; i < last; ++i) levels[i].tables = &tables[i - first];

    const bool alone = last == first + 1;
    const auto hand_over = [&](HeatmapLevel& l) {
      std::swap(l.resized, spare.resized);
      std::swap(l.ii, spare.ii);
    };
    if (alone) hand_over(levels[first]);
    const auto tile_task = [&](TileRun& t) {
      try {
        scan_tile(t, w, h, want_depth, opt.max_lane_block_bytes);
      } catch (...) {
        t.error = std::current_exception();
      }
      if (!level_diffs) return;
      // The last of a level's tiles sums its array; with a failure the result is lost anyway.
      HeatmapLevel& l = levels[t.tile.level];
      {
        const std::lock_guard lock(*l.prepare_lock);
        if (t.error != nullptr) l.tiles_left = kNone;
        if (l.tiles_left == kNone || --l.tiles_left != 0) return;
      }
      if (l.prepared == HeatmapLevel::Prepared::Yes) sum_level(l);
    };
    // On one thread the first tile prepares its level; on more, the wave's resizes are cut
    // into parts taken before the tiles in the same job, and a tile waits for its level's.
    if (conc > 1) plan_resize(wave, w, h, want_depth, conc);
    const std::size_t parts = conc > 1 ? resize_parts.size() : 0;
    const std::size_t tasks = parts + tiles.size();
    // Parts and tiles record their failures and end: nothing is given up.
    common::run_in_order(runner, tasks, [&](std::size_t k, const std::atomic<bool>& given_up) {
      if (k < parts) return resize_part(k, w, h);
      TileRun& t = tiles[k - parts];
      common::wait_until_done(*levels[t.tile.level].resizing, given_up);
      tile_task(t);
    });

    // The failure a one-by-one scan would meet first: the earliest level's, and within it the
    // resize before the windows, then the first window in scan order.
    for (std::size_t i = first; i < last && failure == nullptr; ++i) {
      if (levels[i].prepare_error != nullptr) {
        failure = levels[i].prepare_error;
        failed_level = i;
        break;
      }
      const TileRun* failed = nullptr;
      for (const TileRun& t : tiles)
        if (t.tile.level == i && t.error != nullptr) failed = &t;
      if (failed == nullptr) continue;
      failed_level = i;
      failure_after_line = true;
      const auto& g = levels[i].plan.g;
      const Tile& ft = failed->tile;
      if (ft.y0 == 0 && ft.y1 == g.y_range && ft.x0 == 0 && ft.x1 == g.x_range) {
        failure = failed->error;
        break;
      }
      // The level's first failure in the order a single tile meets it: the whole level again
      // in one tile (failures are rare, and the result is lost anyway).
      TileRun whole{{i, 0, g.y_range, 0, g.x_range}, 0, {}, nullptr};
      try {
        scan_tile(whole, w, h, want_depth, opt.max_lane_block_bytes);
      } catch (...) {
        whole.error = std::current_exception();
      }
      failure = whole.error != nullptr ? whole.error : failed->error;
    }
    for (const TileRun& t : tiles) {
      if (t.tile.level >= failed_level) continue;
      add_counts(result.counts, t.counts);
      for (const WindowAt& at : t.counts.accepted_at)
        accepted.push_back({static_cast<std::uint32_t>(t.tile.level), at.x, at.y});
      levels[t.tile.level].prepare_ns += t.ns;
    }
    if (alone) hand_over(levels[first]);
  }

  // The lines, in the order and with the times of a scan that takes the levels one by one.
  std::int64_t total_ms = 0;
  const std::size_t done = std::min(failed_level, n_levels);
  const auto window_line = [&](const PlannedLevel& l) {
    QV_LOG_INFO(kTargetTindrel, "Window size: " << l.window_size << ' ' << format_scale(l.g.scale)
                                                << " (" << l.g.new_height << ", " << l.g.new_width
                                                << ')');
  };
  for (std::size_t i = 0; i < done; ++i) {
    const HeatmapLevel& l = levels[i];
    window_line(l.plan);
    const std::int64_t ms = l.prepare_ns / 1000000;
    QV_LOG_INFO(kTargetTindrel, "\ttook: " << ms << "ms");
    total_ms += ms;
    result.levels.push_back({l.plan.window_size, l.plan.g.scale, l.plan.g.new_width,
                             l.plan.g.new_height,
                             std::uint64_t{l.plan.g.x_range} * l.plan.g.y_range});
  }
  if (failure != nullptr) {
    if (failure_after_line) window_line(levels[failed_level].plan);
    std::rethrow_exception(failure);
  }
  // The first size that could not be scanned, after the ones before it.
  const PlannedLevel& stop = plan.stop.level;
  QV_CHECK_MSG(plan.stop.why != PlanStop::Why::TooLarge,
               "window size " << stop.window_size << " would scan the frame enlarged to "
                              << stop.g.new_width << " x " << stop.g.new_height
                              << " pixels, more than the 2^28 the scan allows");
  if (plan.stop.why == PlanStop::Why::StrideTooWide) {
    window_line(stop);
    QV_FAIL("a row stride of " << stop.stride << " is too wide for 32-bit rectangle offsets");
  }
  QV_LOG_INFO(kTargetTindrel, "Looping took: " << total_ms);
  detections_from_accepted();

  if (want_depth) {
    build_depth(w, h, runner);
  } else {
    result.depth = {};
    depth_cells.release();
    std::vector<std::uint32_t>().swap(depth_cols);
  }
  if (level_diffs)
    resolve_levels(w, h, runner);
  else
    resolve_drawing(runner);
}

void ScanEngine::State::detections_from_accepted() {
  // Levels in order, and within a level the scan order: columns outer, rows inner.
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) {
    return std::tie(a[0], a[1], a[2]) < std::tie(b[0], b[1], b[2]);
  });
  const auto frame_px = [](double v) {
    const double r = std::round(v);
    return r >= 2147483647.0 ? std::int32_t{2147483647} : static_cast<std::int32_t>(r);
  };
  result.detections.reserve(accepted.size());
  for (const auto& [level, x, y] : accepted) {
    const double s = levels[level].plan.g.scale;
    result.detections.push_back({frame_px(x * s), frame_px(y * s), frame_px(classifier.width * s),
                                 frame_px(classifier.height * s)});
  }
}

void ScanEngine::State::resolve_drawing(common::TaskRunner& runner) {
  const std::uint32_t w = result.drawing.cols(), h = result.drawing.rows();
  auto* cells = reinterpret_cast<std::uint32_t*>(result.drawing.data());
  if (w == 0 || h == 0) return;
  // Bands of rows, each summed in two dimensions on its own; then each band below the first
  // adds the bands above it (their bottom rows, summed down) to every row. The sums wrap, so
  // any grouping gives the same values. The last pass over a row sees its final values and
  // finds the extremes.
  const std::size_t conc = runner.concurrency();
  const std::size_t parts = conc <= 1 ? 1 : std::clamp<std::size_t>(h / 8, 1, conc * 2);
  const std::size_t rows = (h + parts - 1) / parts, n = (h + rows - 1) / rows;
  std::vector<std::int32_t>& maxes = band_max;
  std::vector<std::int32_t>& mins = band_min;
  maxes.assign(n, std::numeric_limits<std::int32_t>::min());
  mins.assign(n, std::numeric_limits<std::int32_t>::max());
  common::run_tasks(runner, n, [&](std::size_t b) {
    const std::size_t y0 = b * rows, y1 = std::min<std::size_t>(h, y0 + rows);
    for (std::size_t y = y0; y < y1; ++y) {
      std::uint32_t* row = cells + y * w;
      sum_row(row, y == y0 ? nullptr : row - w, w);
      if (b == 0) add_extremes(row, nullptr, w, maxes[0], mins[0]);
    }
  });
  if (n > 1) {
    // carry[b − 1]: what band b adds, the sum of the bottom rows of the bands above it.
    common::resize_checked(carry, std::uint64_t{n - 1} * w, __FILE__, __LINE__);
    for (std::size_t b = 1; b < n; ++b) {
      const std::uint32_t* bottom = cells + (b * rows - 1) * w;
      std::uint32_t* c = carry.data() + (b - 1) * w;
      if (b == 1)
        std::copy(bottom, bottom + w, c);
      else
        for (std::uint32_t x = 0; x < w; ++x) c[x] = (c - w)[x] + bottom[x];
    }
    common::run_tasks(runner, n - 1, [&](std::size_t k) {
      const std::size_t b = k + 1;
      const std::uint32_t* c = carry.data() + k * w;
      const std::size_t y0 = b * rows, y1 = std::min<std::size_t>(h, y0 + rows);
      for (std::size_t y = y0; y < y1; ++y) {
        add_extremes(cells + y * w, c, w, maxes[b], mins[b]);
      }
    });
  }
  max = *std::max_element(maxes.begin(), maxes.end());
  min = *std::min_element(mins.begin(), mins.end());
  extremes_known = true;
}

void ScanEngine::State::sum_level(HeatmapLevel& l) {
  const std::size_t cols = l.cols_mapped;
  std::uint32_t* d = l.diff.data();
  for (std::uint32_t r = 0; r < l.rows_mapped; ++r) {
    std::uint32_t* row = d + r * cols;
    sum_row(row, r == 0 ? nullptr : row - cols, cols);
  }
}

// Frame pixel (x, y) of the drawing holds the sum of the difference values at or above and
// left of it: from each level, its summed cell at the last row and column that map at or
// before it. A band of rows starts from the levels' rows of sums spread over the frame's
// columns; going down, a frame row differs from the one above only by the levels whose row
// changes there, which add the difference of their two rows. The sums wrap, so any order of
// adding gives the same values. per_row(y, row, changed) sees every row of the band, changed
// false where it equals the row above.
template <class PerRow>
void ScanEngine::State::walk_levels(std::size_t y0, std::size_t y1, std::uint32_t w,
                                    const PerRow& per_row) {
  const std::size_t n = result.levels.size();
  auto slot = slots.acquire();
  std::vector<std::uint32_t>& sums = slot->sums;
  common::resize_checked(sums, w, __FILE__, __LINE__);
  std::vector<std::uint32_t>& at = slot->sums_at;  // the level row each level adds now
  common::resize_checked(at, n, __FILE__, __LINE__);
  std::uint32_t* acc = sums.data();
  std::fill(acc, acc + w, 0u);
  // A level without windows was not prepared this frame: what it holds is an earlier frame's.
  const auto adds = [](const HeatmapLevel& l) {
    return l.plan.g.x_range != 0 && l.plan.g.y_range != 0 && l.rows_mapped != 0 &&
           l.cols_mapped != 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const HeatmapLevel& l = levels[i];
    if (!adds(l)) continue;
    at[i] = std::min(level_index(static_cast<std::uint32_t>(y0), l.plan.g.scale),
                     l.rows_mapped - 1);
    spread_row(acc, l.diff.data() + std::size_t{at[i]} * l.cols_mapped, nullptr,
               l.first_col.data(), l.spread_columns, l.cols_mapped, w);
  }
  per_row(y0, static_cast<const std::uint32_t*>(acc), true);
  for (std::size_t y = y0 + 1; y < y1; ++y) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const HeatmapLevel& l = levels[i];
      if (!adds(l)) continue;
      // The last level row whose first frame row is at or above y.
      std::uint32_t r = at[i];
      while (r + 1 < l.rows_mapped && l.first_row[r + 1] <= y) ++r;
      if (r == at[i]) continue;
      spread_row(acc, l.diff.data() + std::size_t{r} * l.cols_mapped,
                 l.diff.data() + std::size_t{at[i]} * l.cols_mapped, l.first_col.data(),
                 l.spread_columns, l.cols_mapped, w);
      at[i] = r;
      changed = true;
    }
    per_row(y, static_cast<const std::uint32_t*>(acc), changed);
  }
}

namespace {

// Bands of a drawing's rows for `runner`: their height and count.
std::pair<std::size_t, std::size_t> row_bands(std::size_t h, std::size_t conc) {
  const std::size_t bands = conc <= 1 ? 1 : std::clamp<std::size_t>(h / 8, 1, conc * 2);
  const std::size_t rows = (h + bands - 1) / bands;
  return {rows, (h + rows - 1) / rows};
}

}  // namespace

void ScanEngine::State::resolve_levels(std::uint32_t w, std::uint32_t h,
                                       common::TaskRunner& runner) {
  // The drawing's rows and their extremes, the extremes from the rows that change; the
  // palette indices, which need the extremes first, follow (write_levels), the rows that
  // change marked for it.
  drawing_pending = w != 0 && h != 0;
  if (!drawing_pending) return;
  auto* cells = reinterpret_cast<std::uint32_t*>(result.drawing.data());
  common::resize_checked(row_changed, h, __FILE__, __LINE__);
  // Plain names: lambdas cannot capture structured bindings in every compiler we build with.
  const auto bands = row_bands(h, runner.concurrency());
  const std::size_t rows = bands.first, nb = bands.second;
  std::vector<std::int32_t>& maxes = band_max;
  std::vector<std::int32_t>& mins = band_min;
  maxes.assign(nb, std::numeric_limits<std::int32_t>::min());
  mins.assign(nb, std::numeric_limits<std::int32_t>::max());
  common::run_tasks(runner, nb, [&](std::size_t b) {
    std::int32_t hi = maxes[b], lo = mins[b];
    walk_levels(b * rows, std::min<std::size_t>(h, (b + 1) * rows), w,
                [&](std::size_t y, const std::uint32_t* row, bool changed) {
                  copy_row(cells + y * w, row, w, changed, hi, lo);
                  row_changed[y] = changed;
                });
    maxes[b] = hi;
    mins[b] = lo;
  });
  max = *std::max_element(maxes.begin(), maxes.end());
  min = *std::min_element(mins.begin(), mins.end());
  extremes_known = true;
}

void ScanEngine::State::write_levels(const ScanOptions& opt, common::TaskRunner& runner) {
  const std::uint32_t w = result.drawing.cols(), h = result.drawing.rows();
  drawing_pending = false;
  if (opt.view != View::Heat) return;
  const auto* cells = result.drawing.data();
  std::uint8_t* out = indices.samples().data();
  // A row equal to the one above takes its indices (the first row of every band of
  // resolve_levels is marked changed).
  common::parallel_for(runner, h, std::max<std::size_t>(1, 65536 / std::max<std::uint32_t>(w, 1)),
                       [&](std::size_t y0, std::size_t y1) {
                         for (std::size_t y = y0; y < y1; ++y) {
                           std::uint8_t* idx = out + y * w;
                           if (y == y0 || row_changed[y] != 0)
                             heat_indices(opt, cells + y * w, idx, w);
                           else
                             std::copy(idx - w, idx, idx);
                         }
                       });
}

void ScanEngine::State::build_depth(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner) {
  const std::size_t n = result.levels.size();
  const std::uint32_t cw = classifier.width, ch = classifier.height;
  // Counts kept in the depth's storage: every level's cover first, each into its resized
  // frame (which nothing reads once its tiles are done), then the depth written over them.
  if (depth_room)
    for (std::size_t i = 0; i < n; ++i) {
      HeatmapLevel& l = levels[i];
      const auto& g = l.plan.g;
      QV_CHECK_MSG(l.resized.size() == std::size_t{g.new_width} * g.new_height,
                   "level " << i << " has no resized frame to take its cover");
      cover_depth(static_cast<const std::uint8_t*>(l.counts.data), g.x_range, g.y_range,
                  g.new_width, g.new_height, cw, ch, l.resized.data(), runner);
    }
  if (result.depth.rows() != h || result.depth.cols() != w)
    result.depth = common::Array2D<std::int32_t>(h, w);
  std::int32_t* out = result.depth.data();
  const std::size_t rows_per_task = std::max<std::size_t>(1, 65536 / std::max<std::uint32_t>(w, 1));
  common::parallel_for(runner, h, rows_per_task, [&](std::size_t y0, std::size_t y1) {
    std::fill(out + y0 * w, out + y1 * w, 0);
  });
  common::resize_checked(depth_cols, w, __FILE__, __LINE__);
  std::uint32_t* cols = depth_cols.data();
  // A level's cover into the depth, the larger of the two at each frame pixel that maps to it.
  const auto take = [&](const auto* cells, const WindowGeometry& g) {
    // The level column of each frame column; the mapping grows with the column, so the frame
    // columns inside the level come first.
    std::uint32_t inside = 0;
    for (; inside < w; ++inside) {
      const std::uint32_t sx = level_index(inside, g.scale);
      if (sx >= g.new_width) break;
      cols[inside] = sx;
    }
    common::parallel_for(runner, h, rows_per_task, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint32_t sy = level_index(static_cast<std::uint32_t>(y), g.scale);
        if (sy >= g.new_height) break;
        const auto* src = cells + std::size_t{sy} * g.new_width;
        std::int32_t* dst = out + y * w;
        for (std::uint32_t x = 0; x < inside; ++x)
          dst[x] = std::max<std::int32_t>(dst[x], src[cols[x]]);
      }
    });
  };
  for (std::size_t i = 0; i < n; ++i) {
    HeatmapLevel& l = levels[i];
    const auto& g = l.plan.g;
    if (depth_room) {
      take(static_cast<const std::uint8_t*>(l.resized.data()), g);
      continue;
    }
    // Else level by level through one level-sized array (keeping every level's cover until
    // the frame's end would hold a few times the frame); byte counts borrow the level's
    // resized frame for it.
    const bool lend = !l.depth.wide() && l.resized.size() == std::size_t{g.new_width} * g.new_height;
    if (lend) depth_cells.swap_bytes(l.resized);
    cover_depth(l.depth, g.x_range, g.y_range, g.new_width, g.new_height, cw, ch, depth_cells,
                runner);
    depth_cells.visit([&](const auto* cells) { take(cells, g); });
    if (lend) depth_cells.swap_bytes(l.resized);
  }
}

}  // namespace quorvane::tindrel
