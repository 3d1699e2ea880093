// The tool's view of the library, through the public header only: a loaded cascade that
// turns frames into heatmaps, optionally blended over the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image_codec.h"
#include "quorvane/quorvane.h"

namespace quorvane::tool {

struct ScanSettings {
  std::uint32_t min_face_factor = 4;
  int palette = QUORVANE_PALETTE_PLASMA;
  // Weight of the heatmap over the frame: 1 is the heatmap alone, 0 the frame alone.
  double overlay = 1.0;
};

// Where classifier_new's "Using cascade file: …" line goes.
enum class LoadMessages { ToStdout, ToStderr };

class HeatmapScanner {
 public:
  // Loads the cascade. On failure the library has already written its one-line reason to
  // standard error; the ToolError thrown is marked as reported.
  HeatmapScanner(const std::string& cascade_path, ScanSettings settings, LoadMessages messages);

  // Scans `in` into `out` (same size; `out` may be `in`'s buffer only when overlay is 1).
  // Safe to call from several threads at once. Returns false when the library failed the
  // scan; its reason is then on standard error.
  bool scan(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
            std::uint32_t height) const;

 private:
  struct Free {
    void operator()(HaarClassifier* c) const { quorvane_classifier_free(c); }
  };
  std::unique_ptr<HaarClassifier, Free> classifier_;
  ScanSettings settings_;
};

// Per byte round(alpha * heat + (1 - alpha) * frame), written into `heat`.
void blend_over(std::uint8_t* heat, const std::uint8_t* frame, std::size_t length, double alpha);

// Sends the library's log records at information level and above to standard error.
void log_to_stderr();

}  // namespace quorvane::tool
