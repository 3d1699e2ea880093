// The scan engine: the heatmap scan of any frame layout, its work split into tasks over window
// sizes and tiles of window rows and columns, the full-resolution drawing built from one
// difference array, scratch buffers kept from frame to frame. The plain scan runs the same
// code on the calling thread with nothing kept.
#include "tindrel/scan_engine.h"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/log.h"
#include "common/resize.h"
#include "common/stopwatch.h"
#include "tindrel/detector_scan.h"
#include "tindrel/flat_cascade.h"
#include "tindrel/scan.h"
#include "tindrel/window_kernel.h"

namespace quorvane::tindrel {
namespace {

using common::kTargetTindrel;

// Above this many bytes of lane blocks (frames enlarged for very small windows) a band falls
// back to a plain difference array, 4 bytes a cell instead of 32, and the scalar kernel.
constexpr std::uint64_t kMaxLaneBlockBytes = std::uint64_t{64} << 20;

// The largest resized frame a window size may scan, about 10 bytes a pixel. Small windows of a
// wide cascade enlarge the frame with the square of cascade width / (window size − 1); beyond
// this the call fails instead of asking for many gigabytes, which an overcommitting system
// may grant and then kill the host for. A 1920 × 1080 frame with a 24-pixel cascade stays
// below it down to the smallest window, 5.
constexpr std::uint64_t kMaxResizedPixels = std::uint64_t{1} << 28;

// No frame row or column maps to this resized one.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Blocks of the full drawing under one lock: tiles of different window sizes and columns add
// into it at once.
constexpr std::uint32_t kLockRows = 16;
constexpr std::uint32_t kLockCols = 256;

// Held for a few microseconds at a time: spinning costs less than a sleep and wake-up, and
// after a while the waiter yields in case the holder lost its core.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins)
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 2000) {
          std::this_thread::yield();
          spins = 0;
        }
      }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// Smallest band of window rows worth a task of its own: each band also resolves the rows its
// windows paint below it.
constexpr std::uint32_t kMinBandRows = 8;
// Narrowest tile of window columns, a multiple of kLanes.
constexpr std::uint32_t kMinTileCols = 64;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// 32-byte aligned storage for lane blocks, reused from band to band.
class LaneBlocks {
 public:
  // `cells` cells, of which the caller zeroes what it uses.
  std::uint32_t* prepare(std::uint64_t cells) {
    common::resize_checked(storage_, cells + kLanes, __FILE__, __LINE__);
    const auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    return storage_.data() + ((32 - addr % 32) % 32) / sizeof(std::uint32_t);
  }
  std::size_t bytes() const noexcept { return bytes_of(storage_); }

 private:
  std::vector<std::uint32_t> storage_;
};

// What one task at a time needs for itself.
struct Slot {
  common::ResizeScratch resize;
  LaneBlocks blocks;
  std::size_t bytes() const noexcept { return resize.bytes() + blocks.bytes(); }
};

// Hands each running task a slot of its own; there are never more slots than tasks that ran
// at once.
class SlotPool {
 public:
  class Lease {
   public:
    Lease(SlotPool& pool, std::size_t i, Slot* slot) : pool_(pool), i_(i), slot_(slot) {}
    ~Lease() { pool_.release(i_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot* operator->() const { return slot_; }

   private:
    SlotPool& pool_;
    std::size_t i_;
    Slot* slot_;  // taken under the lock: the list of slots may grow meanwhile
  };

  Lease acquire() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      free_.reserve(slots_.size() + 1);
      slots_.push_back(std::make_unique<Slot>());
      return Lease(*this, slots_.size() - 1, slots_.back().get());
    }
    const std::size_t i = free_.back();
    free_.pop_back();
    return Lease(*this, i, slots_[i].get());
  }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += sizeof(Slot) + s->bytes();
    return n;
  }

 private:
  void release(std::size_t i) noexcept {
    const std::lock_guard lock(mutex_);
    free_.push_back(i);  // cannot allocate: reserved when the slot was made
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::size_t> free_;
};

// One window size of a frame.
struct Level {
  std::uint64_t window_size = 0;
  WindowGeometry g;
  std::size_t stride = 0;
  std::vector<std::uint8_t> resized;
  std::vector<std::uint32_t> ii;  // rows of `stride` elements
  // For each resized row (column): the first frame row (column) that maps to it or past it
  // under the enlargement, kNone when none does.
  std::vector<std::uint32_t> first_row, first_col;
  std::uint32_t rows_mapped = 0, cols_mapped = 0;  // those that have one
  std::vector<std::int32_t> depth;                 // per window position, when wanted
  std::vector<std::int32_t> cell_depth;            // per resized pixel, when wanted
  std::vector<RectCorners> corners;                // for `stride`
  // The resize and integral image are made by the first band that needs them; the others
  // wait on the lock meanwhile.
  std::unique_ptr<std::mutex> prepare_lock = std::make_unique<std::mutex>();
  enum class Prepared { No, Yes, Failed } prepared = Prepared::No;
  std::int64_t prepare_ns = 0;
  std::exception_ptr prepare_error;

  std::size_t bytes() const noexcept {
    return bytes_of(resized) + bytes_of(ii) + bytes_of(first_row) + bytes_of(first_col) +
           bytes_of(depth) + bytes_of(cell_depth) + bytes_of(corners);
  }
};

struct Band {
  std::size_t level;
  std::uint32_t y0, y1;  // window rows
  std::uint32_t x0, x1;  // window columns, x0 a multiple of kLanes
  std::int64_t ns = 0;   // its own time, without the level's preparation
  KernelCounts counts;
  std::exception_ptr error;
};

// Runs f(begin, end) over [0, n) on the runner, in pieces of at least `grain`.
template <class F>
void parallel_for(common::TaskRunner& runner, std::size_t n, std::size_t grain, const F& f) {
  const std::size_t conc = runner.concurrency();
  if (conc <= 1 || n <= grain) {
    if (n > 0) f(std::size_t{0}, n);
    return;
  }
  std::size_t parts = std::min<std::size_t>(std::size_t{conc} * 4, (n + grain - 1) / grain);
  const std::size_t chunk = (n + parts - 1) / parts;
  parts = (n + chunk - 1) / chunk;
  runner.run(parts, [&](std::size_t i) { f(i * chunk, std::min(n, (i + 1) * chunk)); });
}

// Resized row (column) of each frame row (column) under the nearest-neighbour enlargement.
std::uint32_t mapped(std::uint32_t frame_index, double scale) {
  return saturate_u32(static_cast<double>(frame_index) / scale);
}

// first[s] = the first frame index whose mapped index is at least s, for s below `n`.
std::uint32_t first_mapping(std::uint32_t frame_n, std::uint32_t n, double scale,
                            std::vector<std::uint32_t>& first) {
  common::resize_checked(first, n, __FILE__, __LINE__);
  std::uint32_t next = 0;  // resized index still waiting for its first frame index
  for (std::uint32_t f = 0; f < frame_n && next < n; ++f) {
    const std::uint32_t m = mapped(f, scale);
    while (next <= m && next < n) first[next++] = f;
  }
  std::fill(first.begin() + next, first.end(), kNone);
  return next;
}

// The sliding maximum over the windows covering each resized pixel: window (x, y) covers
// columns x … x + cw − 1 and rows y … y + ch − 1.
void cover_depth(const Level& l, std::uint32_t cw, std::uint32_t ch, std::vector<std::int32_t>& tmp,
                 std::vector<std::int32_t>& out) {
  const std::uint32_t nw = l.g.new_width, nh = l.g.new_height;
  const std::uint32_t xr = l.g.x_range, yr = l.g.y_range;
  common::resize_checked(out, std::uint64_t{nw} * nh, __FILE__, __LINE__);
  common::resize_checked(tmp, std::uint64_t{nw} * yr, __FILE__, __LINE__);
  for (std::uint32_t y = 0; y < yr; ++y)
    for (std::uint32_t c = 0; c < nw; ++c) {
      std::int32_t m = 0;
      const std::uint32_t lo = c + 1 >= cw ? c + 1 - cw : 0, hi = std::min(c + 1, xr);
      for (std::uint32_t x = lo; x < hi; ++x) m = std::max(m, l.depth[std::size_t{y} * xr + x]);
      tmp[std::size_t{y} * nw + c] = m;
    }
  for (std::uint32_t r = 0; r < nh; ++r)
    for (std::uint32_t c = 0; c < nw; ++c) {
      std::int32_t m = 0;
      const std::uint32_t lo = r + 1 >= ch ? r + 1 - ch : 0, hi = std::min(r + 1, yr);
      for (std::uint32_t y = lo; y < hi; ++y) m = std::max(m, tmp[std::size_t{y} * nw + c]);
      out[std::size_t{r} * nw + c] = m;
    }
}

}  // namespace

// Everything a scan keeps: the engine's between frames, the plain scan's for one call.
struct ScanEngine::State {
  explicit State(const HaarClassifier& c) : classifier(c), fc(c) {}

  const HaarClassifier& classifier;
  FlatCascade fc;
  std::vector<std::uint8_t> grey;
  std::vector<float> grey_f;  // the resize's source
  bool grey_f_ready = false;  // filled with `grey` by prepare_frame for this frame
  std::vector<Level> levels;
  std::vector<Band> bands;
  std::vector<std::size_t> order;    // a wave's levels, largest resize first
  std::vector<std::uint32_t> carry;  // what each band of rows adds when the drawing is summed
  SlotPool slots;
  std::unique_ptr<SpinLock[]> locks;  // kLockRows × kLockCols blocks of the drawing, row by row
  std::size_t lock_count = 0;
  std::size_t lock_cols = 0;
  std::vector<std::int32_t> depth_tmp;
  // A size's resized frame, integral image and corners, handed from size to size when they
  // go one at a time.
  Level spare;
  DetectorBuffers detector;  // detector mode's buffers
  ScanResult result;
  common::GreyImage indices;
  std::int32_t max = 0, min = 0;
  bool extremes_known = false;  // max and min are the drawing's
  bool valid = false;

  std::size_t bytes() const {
    std::size_t n = sizeof(State) + bytes_of(fc.stages) + bytes_of(fc.weak) + bytes_of(fc.rects) +
                    bytes_of(fc.corners) + bytes_of(grey) + bytes_of(grey_f) + bytes_of(bands) +
                    bytes_of(order) + bytes_of(carry) + slots.bytes() + bytes_of(depth_tmp) +
                    spare.bytes() + lock_count * sizeof(SpinLock) +
                    result.drawing.size() * sizeof(std::int32_t) +
                    result.depth.size() * sizeof(std::int32_t) + bytes_of(result.levels) +
                    bytes_of(result.detections) + indices.sample_count() + detector.bytes();
    for (const auto& l : levels) n += sizeof(Level) + l.bytes();
    return n;
  }

  // The frame as grey samples into `grey`, the drawing zeroed at the frame's size. With
  // `with_float` also the resize's float copy, in the same pass: one job fewer for the threads
  // to meet at.
  void prepare_frame(const common::FrameView& frame, common::TaskRunner& runner,
                     bool with_float = false) {
    const std::uint32_t w = frame.width, h = frame.height;
    common::resize_checked(grey, std::uint64_t{w} * h, __FILE__, __LINE__);
    grey_f_ready = false;
    if (with_float) common::resize_checked(grey_f, std::uint64_t{w} * h, __FILE__, __LINE__);
    prepare_drawing(w, h, runner, [&](std::uint32_t y0, std::uint32_t y1) {
      std::uint8_t* rows = grey.data() + std::size_t{y0} * w;
      common::grey_rows(frame, y0, y1, rows);
      if (with_float)
        std::copy(rows, rows + std::size_t{y1 - y0} * w, grey_f.begin() + std::ptrdiff_t(y0) * w);
    });
    grey_f_ready = with_float;
  }

  template <class PerRows>
  void prepare_drawing(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner,
                       const PerRows& per_rows) {
    const bool fresh = result.drawing.rows() != h || result.drawing.cols() != w;
    if (fresh) {
      result.drawing = Drawing();
      result.drawing = Drawing(h, w);
    }
    // A frame without pixels has nothing to convert; walking its rows alone could take
    // seconds for a height of billions.
    if (w == 0 || h == 0) return;
    std::int32_t* cells = result.drawing.data();
    const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(w, 1));
    parallel_for(runner, h, grain, [&](std::size_t y0, std::size_t y1) {
      if (!fresh) std::fill(cells + y0 * w, cells + y1 * w, 0);
      per_rows(static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(y1));
    });
  }

  // The window-size loop over the grey samples `src` (w × h): the full drawing (resolved) and
  // the counts into `result`, the progress lines up to "Looping took: ".
  void scan_levels(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                   const ScanOptions& opt, common::TaskRunner& runner, KernelPick pick,
                   bool one_lane, const common::Stopwatch& preprocessing);

  // The accepted windows (size, x, y) as boxes in frame pixels, in scan order.
  void detections_from(std::vector<std::array<std::uint32_t, 3>>& accepted);

  // 2-D running sums of the difference array into the drawing, with its maximum and minimum.
  void resolve_drawing(common::TaskRunner& runner);
  // The maximum and minimum of a drawing that came from elsewhere (the detector scan).
  void find_extremes(common::TaskRunner& runner);
  void build_depth(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner);
  void make_indices(const ScanOptions& opt, common::TaskRunner& runner);
  // The second phase's lines and the indices.
  void finish(const ScanOptions& opt, common::TaskRunner& runner);

 private:
  void prepare_level(Level& l, std::uint32_t w, std::uint32_t h, bool want_depth);
  // Prepares the level unless another task has; false when its preparation failed.
  bool prepare_once(Level& l, std::uint32_t w, std::uint32_t h, bool want_depth);
  void scan_band(Band& b, std::uint32_t w, std::uint32_t h, bool want_depth, bool one_lane,
                 KernelPick pick);
  void fold(const Level& l, const std::uint32_t* blocks, std::uint32_t lanes, std::uint32_t row0,
            std::uint32_t rows, std::uint32_t c0, std::uint32_t c1, std::uint32_t w);
};

void ScanEngine::State::prepare_level(Level& l, std::uint32_t w, std::uint32_t h, bool want_depth) {
  const auto& g = l.g;
  auto slot = slots.acquire();
  common::resize_checked(l.resized, std::uint64_t{g.new_width} * g.new_height, __FILE__, __LINE__);
  common::resize_catmull_rom_into(grey_f.data(), w, h, g.new_width, g.new_height, l.resized.data(),
                                  slot->resize);
  common::resize_checked(l.ii, std::uint64_t{g.new_height} * l.stride, __FILE__, __LINE__);
  integral_rows(l.resized.data(), g.new_width, g.new_height, l.ii.data(), l.stride);
  fc.corners_for(l.stride, l.corners);
  l.cols_mapped = first_mapping(w, g.new_width, g.scale, l.first_col);
  l.rows_mapped = first_mapping(h, g.new_height, g.scale, l.first_row);
  if (want_depth)
    common::resize_checked(l.depth, std::uint64_t{g.x_range} * g.y_range, __FILE__, __LINE__);
}

// Adds the difference values of resized rows row0 … row0 + rows − 1, columns c0 … c1 − 1, held
// in lane blocks, into the full drawing's difference array.
void ScanEngine::State::fold(const Level& l, const std::uint32_t* blocks, std::uint32_t lanes,
                             std::uint32_t row0, std::uint32_t rows, std::uint32_t c0,
                             std::uint32_t c1, std::uint32_t w) {
  const std::uint32_t r_end = std::min(row0 + rows, l.rows_mapped);
  c1 = std::min(c1, l.cols_mapped);
  if (row0 >= r_end || c0 >= c1) return;
  const std::uint32_t k_lo = l.first_col[c0] / kLockCols, k_hi = l.first_col[c1 - 1] / kLockCols;
  // The drawing's signed cells are updated through their unsigned counterparts, which wrap
  // where signed arithmetic would overflow.
  auto* full = reinterpret_cast<std::uint32_t*>(result.drawing.data());
  const std::uint32_t* fc_ = l.first_col.data();
  const std::uint32_t n = c1;
  const std::size_t row_cells = l.stride * lanes;
  // One strip of locks at a time, over the rows that land in it: bands of other sizes over
  // the same part of the frame then follow each other strip by strip instead of waiting for
  // the whole fold.
  for (std::uint32_t r = row0; r < r_end;) {
    const std::uint32_t strip = l.first_row[r] / kLockRows;
    std::uint32_t r_stop = r + 1;
    while (r_stop < r_end && l.first_row[r_stop] / kLockRows == strip) ++r_stop;
    for (std::uint32_t k = k_lo; k <= k_hi; ++k) locks[strip * lock_cols + k].lock();
    for (; r < r_stop; ++r) {
      std::uint32_t* dst = full + std::size_t{l.first_row[r]} * w;
      const std::uint32_t* src = blocks + std::size_t{r - row0} * row_cells;
      if (lanes == 1) {
        for (std::uint32_t c = c0; c < n; ++c) dst[fc_[c]] += src[c];
        continue;
      }
      std::uint32_t c = c0;
      for (; c < std::min<std::uint32_t>(kLanes - 1, n); ++c)
        dst[fc_[c]] += lane_sum(src, kLanes, c);
      for (; c < n; ++c) {
        // Σ_l block(c − l)[l], all eight lanes present.
        const std::uint32_t* b = src + std::size_t{c - (kLanes - 1)} * kLanes;
        dst[fc_[c]] += b[7] + b[14] + b[21] + b[28] + b[35] + b[42] + b[49] + b[56];
      }
    }
    for (std::uint32_t k = k_lo; k <= k_hi; ++k) locks[strip * lock_cols + k].unlock();
  }
}

bool ScanEngine::State::prepare_once(Level& l, std::uint32_t w, std::uint32_t h, bool want_depth) {
  const std::lock_guard lock(*l.prepare_lock);
  if (l.prepared == Level::Prepared::No) {
    const std::int64_t t0 = now_ns();
    try {
      prepare_level(l, w, h, want_depth);
      l.prepared = Level::Prepared::Yes;
    } catch (...) {
      l.prepare_error = std::current_exception();
      l.prepared = Level::Prepared::Failed;
    }
    l.prepare_ns = now_ns() - t0;
  }
  return l.prepared == Level::Prepared::Yes;
}

void ScanEngine::State::scan_band(Band& b, std::uint32_t w, std::uint32_t h, bool want_depth,
                                  bool one_lane, KernelPick pick) {
  Level& l = levels[b.level];
  if (!prepare_once(l, w, h, want_depth)) return;
  const std::int64_t t0 = now_ns();
  const auto& g = l.g;
  const std::uint32_t rows =
      std::min<std::uint32_t>(g.new_height - b.y0, (b.y1 - b.y0) + fc.max_corner_row());
  const std::uint64_t cells8 = std::uint64_t{rows} * l.stride * kLanes;
  const std::uint32_t lanes =
      !one_lane && cells8 * sizeof(std::uint32_t) <= kMaxLaneBlockBytes ? kLanes : 1;
  auto slot = slots.acquire();
  std::uint32_t* diff = slot->blocks.prepare(std::uint64_t{rows} * l.stride * lanes);
  // The band's windows paint blocks x0 … x1 − 1 + max_x2 and difference values up to kLanes − 1
  // columns further; the fold also reads kLanes − 1 blocks before x0.
  const std::size_t reach = std::size_t{fc.max_corner_col()} + kLanes;
  const std::size_t c_lo = b.x0 >= kLanes ? b.x0 - kLanes : 0;
  const std::size_t c_hi = std::min(l.stride, b.x1 + reach);
  for (std::uint32_t r = 0; r < rows; ++r)
    std::fill(diff + (r * l.stride + c_lo) * lanes, diff + (r * l.stride + c_hi) * lanes, 0u);
  ScaleView v{l.ii.data(),
              diff,
              l.stride,
              g.new_width,
              g.new_height,
              g.x_range,
              b.y0,
              b.y1,
              lanes,
              b.y0,
              l.corners.data(),
              l.depth.empty() ? nullptr : l.depth.data(),
              b.x0,
              b.x1};
  scan_positions(fc, v, b.counts, pick);
  fold(l, diff, lanes, b.y0, rows, b.x0, static_cast<std::uint32_t>(c_hi), w);
  b.ns = now_ns() - t0;
}

void ScanEngine::State::scan_levels(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                    const ScanOptions& opt, common::TaskRunner& runner,
                                    KernelPick pick, bool one_lane,
                                    const common::Stopwatch& preprocessing) {
  const HaarClassifier& c = classifier;
  std::uint64_t window_size = first_window_size(w, h, opt.min_face_factor);
  const std::uint64_t limit = std::min(w, h);
  QV_LOG_INFO(kTargetTindrel, "preprocessing: " << preprocessing.elapsed_ms() << "ms");
  result.counts = {};
  result.levels.clear();
  result.detections.clear();
  // Accepted windows as (size, x, y), put into scan order at the end: the tiles of a size
  // finish in any order.
  std::vector<std::array<std::uint32_t, 3>> accepted;
  if (window_size < limit && !std::exchange(grey_f_ready, false)) {
    common::resize_checked(grey_f, std::uint64_t{w} * h, __FILE__, __LINE__);
    parallel_for(runner, std::size_t{w} * h, 65536, [&](std::size_t i0, std::size_t i1) {
      std::copy(src + i0, src + i1, grey_f.begin() + static_cast<std::ptrdiff_t>(i0));
    });
  }

  // The plan: every window size, up to the first one that cannot be scanned, whose failure
  // then comes after the sizes before it, as in a scan that takes them one by one.
  std::size_t n_levels = 0;
  std::exception_ptr plan_error;
  bool plan_error_after_line = false;
  while (window_size < limit) {
    const WindowGeometry g = window_geometry(c, window_size, w, h);
    const std::size_t stride = std::size_t{g.new_width} + 8;
    try {
      QV_CHECK_MSG(std::uint64_t{g.new_width} * g.new_height <= kMaxResizedPixels,
                   "window size " << window_size << " would scan the frame enlarged to "
                                  << g.new_width << " x " << g.new_height
                                  << " pixels, more than the 2^28 the scan allows");
    } catch (...) {
      plan_error = std::current_exception();
      break;
    }
    if (stride > fc.max_stride()) {
      // Refused before any work on it.
      try {
        QV_FAIL("a row stride of " << stride << " is too wide for 32-bit rectangle offsets");
      } catch (...) {
        plan_error = std::current_exception();
      }
      plan_error_after_line = true;
      if (levels.size() <= n_levels) levels.emplace_back();
      levels[n_levels].window_size = window_size;
      levels[n_levels].g = g;
      break;
    }
    if (levels.size() <= n_levels) levels.emplace_back();
    Level& l = levels[n_levels++];
    l.window_size = window_size;
    l.g = g;
    l.stride = stride;
    window_size = next_window_size(window_size);
  }

  const bool want_depth = opt.want_depth || opt.view == View::Depth;
  if (!want_depth)
    for (std::size_t i = 0; i < n_levels; ++i) levels[i].depth.clear();
  fc.set_paint_stages(opt.stage_first, opt.stage_last);
  lock_cols = (std::size_t{w} + kLockCols - 1) / kLockCols;
  const std::size_t locks_needed = (std::size_t{h} + kLockRows - 1) / kLockRows * lock_cols;
  if (lock_count < locks_needed) {
    locks = std::make_unique<SpinLock[]>(locks_needed);
    lock_count = locks_needed;
  }

  // Waves of window sizes scanned together. A runner with one thread takes one size at a
  // time, as little memory as a scan can use; with more, sizes go together up to about three
  // frames of integral image.
  const unsigned conc = runner.concurrency();
  const std::uint64_t budget = conc <= 1 ? 0 : 3 * std::uint64_t{w} * h;
  std::size_t failed_level = n_levels;  // the first level whose work failed
  std::exception_ptr failure;
  bool failure_after_line = false;
  for (std::size_t first = 0; first < n_levels && failure == nullptr;) {
    std::size_t last = first + 1;
    std::uint64_t cells = std::uint64_t{levels[first].g.new_height} * levels[first].stride;
    while (last < n_levels) {
      const std::uint64_t more = std::uint64_t{levels[last].g.new_height} * levels[last].stride;
      if (cells + more > budget) break;
      cells += more;
      ++last;
    }

    // Bands (tiles of window rows and columns), about sixteen tasks per thread over the wave,
    // none lower than kMinBandRows rows or narrower than kMinTileCols columns unless the size
    // has fewer. They go out interleaved, the first band of every size first, so that the
    // sizes' resizes start together.
    std::uint64_t positions = 0;
    for (std::size_t i = first; i < last; ++i) {
      Level& l = levels[i];
      l.prepared = Level::Prepared::No;
      l.prepare_error = nullptr;
      l.prepare_ns = 0;
      positions += std::uint64_t{l.g.x_range} * l.g.y_range;
    }
    const std::uint64_t per_task = conc <= 1 ? 0 : positions / (std::uint64_t{conc} * 16) + 1;
    bands.clear();
    for (std::uint32_t round = 0;; ++round) {
      bool any = false;
      for (std::size_t i = first; i < last; ++i) {
        const auto& g = levels[i].g;
        if (g.x_range == 0 || g.y_range == 0) continue;
        // Tiles of whole rows while they are small enough, else narrower.
        std::uint32_t rows = g.y_range, cols = g.x_range;
        if (per_task != 0) {
          if (std::uint64_t{g.x_range} * kMinBandRows > per_task)
            cols = static_cast<std::uint32_t>(std::max<std::uint64_t>(
                kMinTileCols, (per_task / kMinBandRows + kLanes - 1) / kLanes * kLanes));
          rows = static_cast<std::uint32_t>(
              std::clamp<std::uint64_t>(per_task / cols, kMinBandRows, g.y_range));
        }
        const std::uint32_t across = (g.x_range + cols - 1) / cols;
        const std::uint32_t down = (g.y_range + rows - 1) / rows;
        if (round >= std::uint64_t{across} * down) continue;
        any = true;
        const std::uint32_t y0 = round / across * rows, x0 = round % across * cols;
        bands.push_back(Band{i,
                             y0,
                             std::min(g.y_range, y0 + rows),
                             x0,
                             std::min(g.x_range, x0 + cols),
                             0,
                             {},
                             nullptr});
      }
      if (!any) break;
    }
    const bool alone = last == first + 1;
    const auto hand_over = [&](Level& l) {
      std::swap(l.resized, spare.resized);
      std::swap(l.ii, spare.ii);
      std::swap(l.corners, spare.corners);
    };
    if (alone) hand_over(levels[first]);
    if (!alone) {
      // Every size's resize first, the largest first, so that no band waits on one behind a
      // lock and the threads meet once, at the end of the longest.
      order.clear();
      for (std::size_t i = first; i < last; ++i) order.push_back(i);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::uint64_t{levels[a].g.new_width} * levels[a].g.new_height >
               std::uint64_t{levels[b].g.new_width} * levels[b].g.new_height;
      });
      runner.run(order.size(),
                 [&](std::size_t k) { prepare_once(levels[order[k]], w, h, want_depth); });
    }
    runner.run(bands.size(), [&](std::size_t k) {
      Band& b = bands[k];
      try {
        scan_band(b, w, h, want_depth, one_lane, pick);
      } catch (...) {
        b.error = std::current_exception();
      }
    });

    // The failure a one-by-one scan would meet first: the earliest size's, and within it the
    // resize before the windows, then the first window in scan order.
    for (std::size_t i = first; i < last && failure == nullptr; ++i) {
      if (levels[i].prepare_error != nullptr) {
        failure = levels[i].prepare_error;
        failed_level = i;
        break;
      }
      const Band* failed = nullptr;
      for (const Band& b : bands)
        if (b.level == i && b.error != nullptr) failed = &b;
      if (failed == nullptr) continue;
      failed_level = i;
      failure_after_line = true;
      const auto& g = levels[i].g;
      if (failed->y0 == 0 && failed->y1 == g.y_range && failed->x0 == 0 &&
          failed->x1 == g.x_range) {
        failure = failed->error;
        break;
      }
      // The size's first failure in the order a single band meets it: the whole size again
      // in one band (failures are rare, and the result is lost anyway).
      Band whole{i, 0, g.y_range, 0, g.x_range, 0, {}, nullptr};
      try {
        scan_band(whole, w, h, want_depth, one_lane, pick);
      } catch (...) {
        whole.error = std::current_exception();
      }
      failure = whole.error != nullptr ? whole.error : failed->error;
    }
    for (const Band& b : bands) {
      if (b.level >= failed_level) continue;
      add_counts(result.counts, b.counts);
      for (const WindowAt& at : b.counts.accepted_at)
        accepted.push_back({static_cast<std::uint32_t>(b.level), at.x, at.y});
      levels[b.level].prepare_ns += b.ns;
    }
    if (alone) hand_over(levels[first]);
    first = last;
  }

  // The lines, in the order and with the times of a scan that takes the sizes one by one.
  std::int64_t total_ms = 0;
  const std::size_t done = std::min(failed_level, n_levels);
  const auto window_line = [&](const Level& l) {
    QV_LOG_INFO(kTargetTindrel, "Window size: " << l.window_size << ' ' << format_scale(l.g.scale)
                                                << " (" << l.g.new_height << ", " << l.g.new_width
                                                << ')');
  };
  for (std::size_t i = 0; i < done; ++i) {
    const Level& l = levels[i];
    window_line(l);
    const std::int64_t ms = l.prepare_ns / 1000000;
    QV_LOG_INFO(kTargetTindrel, "\ttook: " << ms << "ms");
    total_ms += ms;
    result.levels.push_back({l.window_size, l.g.scale, l.g.new_width, l.g.new_height,
                             std::uint64_t{l.g.x_range} * l.g.y_range});
  }
  if (failure != nullptr) {
    if (failure_after_line) window_line(levels[failed_level]);
    std::rethrow_exception(failure);
  }
  if (plan_error != nullptr) {
    if (plan_error_after_line) window_line(levels[n_levels]);
    std::rethrow_exception(plan_error);
  }
  QV_LOG_INFO(kTargetTindrel, "Looping took: " << total_ms);
  detections_from(accepted);

  if (want_depth)
    build_depth(w, h, runner);
  else
    result.depth = {};
  resolve_drawing(runner);
}

void ScanEngine::State::detections_from(std::vector<std::array<std::uint32_t, 3>>& accepted) {
  // Sizes in order, and within a size the scan order: columns outer, rows inner.
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) {
    return std::tie(a[0], a[1], a[2]) < std::tie(b[0], b[1], b[2]);
  });
  const auto frame_px = [](double v) {
    const double r = std::round(v);
    return r >= 2147483647.0 ? std::int32_t{2147483647} : static_cast<std::int32_t>(r);
  };
  result.detections.reserve(accepted.size());
  for (const auto& [level, x, y] : accepted) {
    const double s = levels[level].g.scale;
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
  std::vector<std::int32_t> maxes(n), mins(n);
  const auto extremes = [&](const std::uint32_t* row, std::size_t b) {
    std::int32_t hi = maxes[b], lo = mins[b];
    for (std::uint32_t x = 0; x < w; ++x) {
      hi = std::max(hi, static_cast<std::int32_t>(row[x]));
      lo = std::min(lo, static_cast<std::int32_t>(row[x]));
    }
    maxes[b] = hi;
    mins[b] = lo;
  };
  std::fill(maxes.begin(), maxes.end(), std::numeric_limits<std::int32_t>::min());
  std::fill(mins.begin(), mins.end(), std::numeric_limits<std::int32_t>::max());
  runner.run(n, [&](std::size_t b) {
    const std::size_t y0 = b * rows, y1 = std::min<std::size_t>(h, y0 + rows);
    for (std::size_t y = y0; y < y1; ++y) {
      std::uint32_t* row = cells + y * w;
      std::uint32_t run = 0;
      if (y == y0) {
        for (std::uint32_t x = 0; x < w; ++x) row[x] = run += row[x];
      } else {
        const std::uint32_t* above = row - w;
        for (std::uint32_t x = 0; x < w; ++x) {
          run += row[x];
          row[x] = run + above[x];
        }
      }
      if (b == 0) extremes(row, 0);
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
    runner.run(n - 1, [&](std::size_t k) {
      const std::size_t b = k + 1;
      const std::uint32_t* c = carry.data() + k * w;
      const std::size_t y0 = b * rows, y1 = std::min<std::size_t>(h, y0 + rows);
      for (std::size_t y = y0; y < y1; ++y) {
        std::uint32_t* row = cells + y * w;
        for (std::uint32_t x = 0; x < w; ++x) row[x] += c[x];
        extremes(row, b);
      }
    });
  }
  max = *std::max_element(maxes.begin(), maxes.end());
  min = *std::min_element(mins.begin(), mins.end());
  extremes_known = true;
}

void ScanEngine::State::find_extremes(common::TaskRunner& runner) {
  const std::int32_t* cells = result.drawing.data();
  const std::size_t n = result.drawing.size(), chunk = 65536;
  std::vector<std::int32_t> maxes((n + chunk - 1) / chunk), mins(maxes.size());
  parallel_for(runner, maxes.size(), 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const auto [lo, hi] =
          std::minmax_element(cells + c * chunk, cells + std::min(n, (c + 1) * chunk));
      mins[c] = *lo;
      maxes[c] = *hi;
    }
  });
  if (n > 0) {
    max = *std::max_element(maxes.begin(), maxes.end());
    min = *std::min_element(mins.begin(), mins.end());
  }
  extremes_known = true;
}

void ScanEngine::State::build_depth(std::uint32_t w, std::uint32_t h, common::TaskRunner& runner) {
  const std::size_t n = result.levels.size();
  for (std::size_t i = 0; i < n; ++i)
    cover_depth(levels[i], classifier.width, classifier.height, depth_tmp, levels[i].cell_depth);
  if (result.depth.rows() != h || result.depth.cols() != w)
    result.depth = common::Array2D<std::int32_t>(h, w);
  std::int32_t* out = result.depth.data();
  parallel_for(runner, h, std::max<std::size_t>(1, 65536 / std::max<std::uint32_t>(w, 1)),
               [&](std::size_t y0, std::size_t y1) {
                 std::fill(out + y0 * w, out + y1 * w, 0);
                 for (std::size_t i = 0; i < n; ++i) {
                   const Level& l = levels[i];
                   for (std::size_t y = y0; y < y1; ++y) {
                     const std::uint32_t sy = mapped(static_cast<std::uint32_t>(y), l.g.scale);
                     if (sy >= l.g.new_height) continue;
                     const std::int32_t* src =
                         l.cell_depth.data() + std::size_t{sy} * l.g.new_width;
                     std::int32_t* dst = out + y * w;
                     for (std::uint32_t x = 0; x < w; ++x) {
                       const std::uint32_t sx = mapped(x, l.g.scale);
                       if (sx < l.g.new_width) dst[x] = std::max(dst[x], src[sx]);
                     }
                   }
                 }
               });
}

void ScanEngine::State::make_indices(const ScanOptions& opt, common::TaskRunner& runner) {
  const std::uint32_t w = result.drawing.cols(), h = result.drawing.rows();
  if (indices.width() != w || indices.height() != h) indices = common::GreyImage(w, h);
  std::uint8_t* out = indices.samples().data();
  const std::int32_t* in = result.drawing.data();
  const std::size_t stages = classifier.stages.size();
  if (opt.view == View::Depth)
    QV_CHECK_MSG(result.depth.rows() == h && result.depth.cols() == w,
                 "the depth view needs the scan's depth");
  parallel_for(runner, std::size_t{w} * h, 16384, [&](std::size_t i0, std::size_t i1) {
    const std::size_t n = i1 - i0;
    if (opt.view == View::Depth)
      return depth_indices(result.depth.data() + i0, out + i0, n, stages);
    switch (opt.colour_scale) {
      case ColourScale::Frame:
        return frame_indices(in + i0, out + i0, n, max, min);
      case ColourScale::Fixed:
        return fixed_indices(in + i0, out + i0, n, opt.range_lo, opt.range_hi);
      case ColourScale::ZeroCentre:
        return zero_centre_indices(in + i0, out + i0, n, max, min);
    }
  });
}

void ScanEngine::State::finish(const ScanOptions& opt, common::TaskRunner& runner) {
  const common::Stopwatch postprocessing;
  const Drawing& d = result.drawing;
  QV_CHECK_MSG(!d.empty(), "a " << d.cols() << " x " << d.rows()
                                << " frame has no drawing values to normalise");
  if (!extremes_known) find_extremes(runner);
  QV_LOG_INFO(kTargetTindrel, "Maximum pixel value in drawing: " << max << " / min: " << min);
  QV_LOG_INFO(kTargetTindrel, "Count accepted/rejected windows: " << result.counts.accepted << '/'
                                                                  << result.counts.rejected);
  make_indices(opt, runner);
  QV_LOG_INFO(kTargetTindrel, "postprocessing: " << postprocessing.elapsed_ms() << "ms");
}

namespace {

void check_options(const ScanOptions& opt) {
  QV_CHECK_MSG(opt.min_face_factor != 0, "division by zero: min_face_factor is 0");
  QV_CHECK_MSG(opt.colour_scale != ColourScale::Fixed || opt.range_lo < opt.range_hi,
               "a fixed colour range needs LO < HI, not " << opt.range_lo << " … " << opt.range_hi);
}

// The detector scan leaves a finished drawing and its extremes.
void detector_mode(ScanEngine::State& s, const common::FrameView& frame, const ScanOptions& opt,
                   common::TaskRunner& runner) {
  DetectorOptions d;
  d.scale_factor = opt.scale_factor;
  d.min_size = opt.min_size != 0 ? opt.min_size : frame.height / opt.min_face_factor;
  d.stage_first = opt.stage_first;
  d.stage_last = opt.stage_last;
  d.want_depth = opt.want_depth || opt.view == View::Depth;
  detector_scan(s.classifier, frame, d, runner, s.detector, s.result);
  if (!s.result.drawing.empty()) {
    s.max = s.detector.max();
    s.min = s.detector.min();
    s.extremes_known = true;
  }
}

// The one dispatch point between the heatmap scan and the detector scan. Either leaves its
// ScanResult in s.result; normalisation, colour scales and the depth view then work on it
// alike.
void run_mode(ScanEngine::State& s, const common::FrameView& frame, const ScanOptions& opt,
              common::TaskRunner& runner, const common::Stopwatch& started) {
  s.extremes_known = false;
  if (opt.mode == ScanMode::Detector) return detector_mode(s, frame, opt, runner);
  s.prepare_frame(frame, runner, runner.concurrency() > 1);
  s.scan_levels(s.grey.data(), frame.width, frame.height, opt, runner, KernelPick::Best, false,
                started);
}

}  // namespace

ScanEngine::ScanEngine(const HaarClassifier& c) : state_(std::make_unique<State>(c)) {}

ScanEngine::~ScanEngine() = default;

void ScanEngine::scan(const common::FrameView& frame, const ScanOptions& options,
                      common::TaskRunner& runner) {
  const common::Stopwatch started;
  State& s = *state_;
  s.valid = false;
  check_options(options);
  run_mode(s, frame, options, runner, started);
  s.finish(options, runner);
  s.valid = true;
}

const ScanResult& ScanEngine::result() const noexcept {
  static const ScanResult empty;
  return state_->valid ? state_->result : empty;
}

const common::GreyImage& ScanEngine::indices() const noexcept {
  static const common::GreyImage empty;
  return state_->valid ? state_->indices : empty;
}

std::size_t ScanEngine::memory_bytes() const noexcept { return state_->bytes(); }

ScanDrawing scan_drawing(const HaarClassifier& c, const common::GreyImage& grey,
                         std::uint32_t min_face_factor, const common::Stopwatch& preprocessing,
                         Kernel kernel) {
  ScanEngine::State s(c);
  common::SerialRunner serial;
  ScanOptions opt;
  opt.min_face_factor = min_face_factor;
  first_window_size(grey.width(), grey.height(), min_face_factor);
  s.prepare_drawing(grey.width(), grey.height(), serial, [](std::uint32_t, std::uint32_t) {});
  s.scan_levels(grey.samples().data(), grey.width(), grey.height(), opt, serial,
                kernel == Kernel::Best ? KernelPick::Best : KernelPick::Portable,
                kernel == Kernel::PortableOneLane, preprocessing);
  return {std::move(s.result.drawing), s.result.counts};
}

Outcome HaarClassifier::scan_image(common::RgbImage frame, const heatmap::Heatmap* heatmap,
                                   std::uint32_t min_face_factor) const {
  const common::Stopwatch preprocessing;
  QV_CHECK_MSG(min_face_factor != 0, "division by zero: min_face_factor is 0");
  ScanEngine::State s(*this);
  common::SerialRunner serial;
  ScanOptions opt;
  opt.min_face_factor = min_face_factor;
  const std::uint32_t w = frame.width(), h = frame.height();
  const common::FrameView view{frame.samples().data(),
                               static_cast<std::ptrdiff_t>(3 * std::size_t{w}), w, h,
                               common::PixelFormat::Rgb};
  first_window_size(w, h, min_face_factor);
  s.prepare_frame(view, serial);
  frame = {};
  s.scan_levels(s.grey.data(), w, h, opt, serial, KernelPick::Best, false, preprocessing);
  s.finish(opt, serial);
  if (heatmap == nullptr) return Outcome{std::move(s.indices)};
  const common::Stopwatch colouring;
  Outcome out{heatmap->convert_image(std::move(s.indices))};
  QV_LOG_INFO(kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  return out;
}

}  // namespace quorvane::tindrel
