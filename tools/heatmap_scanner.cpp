#include "heatmap_scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Points fd 1 at fd 2 for its lifetime. classifier_new() prints "Using cascade file: …" on
// standard output, where `stream` sends its video frames; the line must not land among them.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      throw ToolError(std::string("cannot redirect standard output: ") + std::strerror(errno));
    }
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

HaarClassifier* load(const std::string& path, LoadMessages messages) {
  if (messages == LoadMessages::ToStderr) {
    const StdoutToStderr redirect;
    return classifier_new(path.c_str());
  }
  return classifier_new(path.c_str());
}

void log_line(void*, int, const char* target, const char*, std::uint32_t, const char* message) {
  // One fprintf per record, so lines from concurrent scans do not interleave.
  std::fprintf(stderr, "%s: %s\n", target, message);
}

}  // namespace

HeatmapScanner::HeatmapScanner(const std::string& cascade_path, ScanSettings settings,
                               LoadMessages messages)
    : classifier_(load(cascade_path, messages)), settings_(settings) {
  if (!classifier_) throw ToolError("cannot load cascade " + cascade_path, kExitFailure, true);
}

bool HeatmapScanner::scan(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                          std::uint32_t height) const {
  const std::size_t length = std::size_t{3} * width * height;
  quorvane_scan_image_palette(classifier_.get(), width, height, in, out, length,
                              settings_.min_face_factor, false, settings_.palette);
  if (quorvane_last_error() != nullptr) return false;
  if (settings_.overlay != 1.0) blend_over(out, in, length, settings_.overlay);
  return true;
}

void blend_over(std::uint8_t* heat, const std::uint8_t* frame, std::size_t length, double alpha) {
  const double beta = 1.0 - alpha;
  for (std::size_t i = 0; i < length; ++i) {
    const double v = std::round(alpha * heat[i] + beta * frame[i]);
    heat[i] = static_cast<std::uint8_t>(v > 255.0 ? 255.0 : v);
  }
}

void log_to_stderr() { quorvane_set_log_sink(&log_line, nullptr, QUORVANE_LOG_INFO); }

}  // namespace quorvane::tool
