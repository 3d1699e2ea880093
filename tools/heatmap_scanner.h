// The tool's view of the library, through the public header only: a loaded cascade, and per
// worker thread a scan context that turns frames into pictures, optionally blended over the
// frame and with the grouped detections drawn on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/quorvane.h"

namespace quorvane::tool {

struct ScanSettings {
  std::uint32_t min_face_factor = 4;
  int palette = QUORVANE_PALETTE_PLASMA;
  // Weight of the picture over the frame: 1 is the picture alone, 0 the frame alone.
  double overlay = 1.0;
  // Threads for one frame (the context's option): 1 the worker alone, 0 one per core.
  unsigned threads = 1;
  int mode = QUORVANE_MODE_HEATMAP;
  std::optional<double> scale_factor;
  int view = QUORVANE_VIEW_HEAT;
  std::optional<std::int64_t> stage_first, stage_last;
  int colour_scale = QUORVANE_SCALE_FRAME;
  std::int64_t range_lo = 0, range_hi = 255;
  // Draw the grouped detections onto the picture.
  bool boxes = false;
  // Draw every window that ran at least this many stages, coloured by depth.
  std::optional<std::int32_t> near_misses;
  // Record every window's fate (--windows, --near-misses).
  bool record_windows = false;
};

// Grouping of the detections drawn by --boxes and written by --detections.
inline constexpr std::int32_t kGroupMinNeighbours = 3;
inline constexpr double kGroupEps = 0.2;

class Cascade;
// The cascade's number of stages, the depth of a window that passes them all.
std::int32_t stage_count(const Cascade& cascade);

class Cascade {
 public:
  // Loads the cascade; throws ToolError with the library's reason on failure.
  explicit Cascade(const std::string& path);
  const HaarClassifier* get() const { return classifier_.get(); }

 private:
  struct Free {
    void operator()(HaarClassifier* c) const { quorvane_classifier_free(c); }
  };
  std::unique_ptr<HaarClassifier, Free> classifier_;
};

// One worker's scanner: a context over the cascade with the settings applied. Used by one
// thread at a time; the cascade must outlive it.
class Scanner {
 public:
  // Throws ToolError with the library's reason when an option is refused.
  Scanner(const Cascade& cascade, const ScanSettings& settings);

  // Scans `in` into `out` (both 3 * width * height bytes, distinct). Returns the library's
  // reason when it failed the scan.
  std::optional<std::string> scan(const std::uint8_t* in, std::uint8_t* out,
                                  std::uint32_t width, std::uint32_t height);

  // Scans `in` without colouring it, for drawing().
  std::optional<std::string> scan_values(const std::uint8_t* in, std::uint32_t width,
                                         std::uint32_t height);
  // From now on colours the fixed range lo … hi (lo < hi), as --range LO:HI would.
  void use_range(std::int64_t lo, std::int64_t hi);

  // The last scan's signed drawing, row by row.
  std::vector<std::int32_t> drawing() const;
  // The values behind the last picture, for --raw: the drawing, or with --view depth the
  // depth (stages run by the deepest window covering each pixel).
  std::vector<std::int32_t> values() const;
  // The last scan's detections grouped with kGroupMinNeighbours and kGroupEps.
  std::vector<QuorvaneBox> grouped() const;
  // The last scan's windows that ran at least `min_depth` stages (record_windows).
  std::vector<QuorvaneWindow> windows(std::int32_t min_depth) const;
  // The side of the last scan's smallest window in frame pixels (0 when none was searched).
  std::uint64_t smallest_window() const;

 private:
  struct Free {
    void operator()(QuorvaneScanContext* c) const { quorvane_context_free(c); }
  };
  std::unique_ptr<QuorvaneScanContext, Free> context_;
  ScanSettings settings_;
  std::int32_t stage_count_ = 0;
};

// Two cascades' pictures of the same frame with the same settings, side by side (the first
// cascade on the left) in one colour range shared by both, or the signed difference of their
// drawings (first minus second) through the diverging palette, zero in its middle.
class ComparePair {
 public:
  // Throws ToolError when the settings cannot compare (the detector cannot read one of the
  // cascades, say).
  ComparePair(const Cascade& first, const Cascade& second, const ScanSettings& settings,
              bool difference);

  // The output picture's width for frames `width` wide.
  std::uint32_t out_width(std::uint32_t width) const { return difference_ ? width : 2 * width; }
  // Scans `in` (3 * width * height bytes) into `out` (3 * out_width(width) * height bytes).
  std::optional<std::string> scan(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                                  std::uint32_t height);

 private:
  Scanner first_, second_;
  ScanSettings settings_;
  bool difference_;
};

// What render and stream scan each frame with: one cascade's scanner, or a ComparePair.
struct Painter {
  Painter(const Cascade& cascade, const Cascade* other, const ScanSettings& settings,
          bool difference);
  std::uint32_t out_width(std::uint32_t width) const {
    return pair ? pair->out_width(width) : width;
  }
  std::optional<std::string> scan(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                                  std::uint32_t height) {
    return pair ? pair->scan(in, out, width, height) : single->scan(in, out, width, height);
  }
  std::optional<Scanner> single;
  std::optional<ComparePair> pair;
};

// Per byte round(alpha * heat + (1 - alpha) * frame), written into `heat`.
void blend_over(std::uint8_t* heat, const std::uint8_t* frame, std::size_t length, double alpha);

// What to say when --boxes or --detections finds nothing: the smallest window searched and
// how to search smaller ones.
std::string nothing_found_note(std::uint64_t smallest_window);

// Draws the outline of each box, two pixels wide and clipped to the frame, in green.
void draw_boxes(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                const std::vector<QuorvaneBox>& boxes);

// The first window side the library would use, when it refuses it: it never starts a scan
// whose first window is below 5 pixels unless that covers the frame's shorter side. Checked
// up front so that a frame size and factor that can never work fail before any frame is read.
std::optional<std::string> impossible_size(std::uint32_t width, std::uint32_t height,
                                           const ScanSettings& settings);

}  // namespace quorvane::tool
