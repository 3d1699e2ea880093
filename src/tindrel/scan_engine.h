// The scan as a context runs it: any frame layout, the options beyond the plain export's, one
// frame's work split over a task runner, and scratch memory kept from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/frame_view.h"
#include "common/image.h"
#include "common/task_runner.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

enum class ScanMode { Heatmap, Detector };
enum class View { Heat, Depth };
enum class ColourScale { Frame, Fixed, ZeroCentre };

struct ScanOptions {
  std::uint32_t min_face_factor = 4;
  ScanMode mode = ScanMode::Heatmap;
  double scale_factor = 1.2;   // detector mode
  std::uint32_t min_size = 0;  // detector mode, pixels; 0: frame height / min_face_factor
  View view = View::Heat;
  // Stages whose firing weak classifiers paint, inclusive.
  std::uint32_t stage_first = 0;
  std::uint32_t stage_last = std::numeric_limits<std::uint32_t>::max();
  ColourScale colour_scale = ColourScale::Frame;
  std::int64_t range_lo = 0;
  std::int64_t range_hi = 255;
  // Record the depth even when the view is the heat picture.
  bool want_depth = false;
  // Heatmap mode: a tile whose lane blocks (32 bytes a cell) would take more bytes than this
  // uses a plain difference array (4 bytes a cell) and the one-window kernel instead, as
  // frames enlarged for very small windows do. The result is the same either way.
  std::uint64_t max_lane_block_bytes = std::uint64_t{64} << 20;
  // Heatmap mode: where the window sizes add their difference values. Each into an array of
  // its own, summed into the drawing at the end (no zeroed full-size array, one pass that
  // writes the drawing), or all into one full-size array summed in place; Auto takes the
  // first while the levels' arrays come to at most two bytes a frame pixel. The result is
  // the same either way.
  enum class DrawingSums { Auto, FullArray, LevelArrays } drawing_sums = DrawingSums::Auto;
  // Heatmap mode with the lane kernels: each tile makes its own small integral image and
  // blocks (Own), or reads the level's and paints blocks as long as its rows (Level, what
  // the one-window kernels always do). The result is the same either way.
  enum class TileImages { Own, Level } tile_images = TileImages::Own;
};

// Scratch buffers and the last scan's results, kept between frames. Scans with default options
// write the plain scan's progress lines, in its order, up to and including "postprocessing: ";
// the caller colours the palette indices and writes the lines after that.
class ScanEngine {
 public:
  explicit ScanEngine(const HaarClassifier& c);
  ~ScanEngine();
  ScanEngine(const ScanEngine&) = delete;
  ScanEngine& operator=(const ScanEngine&) = delete;

  // Scans `frame`. On failure the previous results are gone and the engine stays usable.
  void scan(const common::FrameView& frame, const ScanOptions& options,
            common::TaskRunner& runner);

  const ScanResult& result() const noexcept;
  // The picture as palette indices, frame size: the normalised drawing, or the depth view.
  const common::GreyImage& indices() const noexcept;
  // Bytes held in scratch buffers and results.
  std::size_t memory_bytes() const noexcept;

  // The engine's buffers and the scan's steps, shared with the plain scan (scan_engine.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::tindrel
