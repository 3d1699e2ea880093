// The plain scan, HaarClassifier::scan_image: the engine's heatmap scan on the calling thread
// with nothing kept, then the picture coloured through the heatmap when one is given. The only
// part of the scan that uses the heatmap code.
#include <utility>

#include "common/check.h"
#include "common/log.h"
#include "common/stopwatch.h"
#include "heatmap/heatmap.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_state.h"

namespace quorvane::tindrel {

using common::kTargetTindrel;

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
  s.prepare_frame(view, opt, serial);
  frame = {};
  s.scan_levels(s.indices.samples().data(), w, h, opt, serial, preprocessing);
  s.finish(opt, serial);
  if (heatmap == nullptr) return Outcome{std::move(s.indices)};
  const common::Stopwatch colouring;
  Outcome out{heatmap->convert_image(std::move(s.indices))};
  QV_LOG_INFO(kTargetTindrel, "heatmap: " << colouring.elapsed_ms() << "ms");
  return out;
}

}  // namespace quorvane::tindrel
