// One frame through the plain export: the input copied, the optional debug dump, the scan and
// the coloured picture copied out.
#include "lib/frame_scan.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/check.h"
#include "common/console.h"
#include "common/log.h"
#include "common/png_writer.h"

namespace quorvane::lib {
namespace {

// Counts the debug dumps of the process. Atomic, so that overlapping debug calls still get
// distinct numbers; it wraps from INT32_MAX to INT32_MIN like any 32-bit counter.
std::atomic<std::int32_t> IMAGENR{0};

}  // namespace

void dump_debug_frame(std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels) {
  const std::int32_t n = next_dump_number(IMAGENR);
  const std::string name = "/tmp/last_frame" + std::to_string(n) + ".png";
  common::print_line("Saving debug! " + name);
  (void)common::write_png_rgb(name, width, height, pixels);
}

void scan_frame(const tindrel::HaarClassifier& classifier, const FrameBuffers& b,
                std::size_t min_face_factor, bool debug, heatmap::ColorMaps palette) {
  // The input is copied before anything is written, so input and output may alias.
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(b.input, b.input + b.length);
  } catch (const std::bad_alloc&) {
    common::throw_out_of_memory(b.length, __FILE__, __LINE__);
  } catch (const std::length_error&) {
    common::throw_out_of_memory(b.length, __FILE__, __LINE__);
  }

  const auto w = static_cast<std::uint32_t>(b.width);
  const auto h = static_cast<std::uint32_t>(b.height);
  std::uint64_t needed = 0;
  const bool overflow = __builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{3}, &needed);
  QV_CHECK_MSG(!overflow && needed <= b.length,
               "buffers of " << b.length << " bytes are too small for a " << w << " x " << h
                             << " frame" << (overflow ? "" : " of " + std::to_string(needed) +
                                                                 " bytes"));

  common::RgbImage frame = common::RgbImage::from_samples(w, h, std::move(copy));
  const heatmap::Heatmap colours(palette);
  if (debug) dump_debug_frame(w, h, frame.samples());

  tindrel::Outcome outcome = classifier.scan_image(std::move(frame), &colours,
                                                   static_cast<std::uint32_t>(min_face_factor));
  const common::RgbImage result = common::to_rgb(std::move(outcome.dynamic_img));
  QV_LOG_INFO(common::kTargetLib, "Scanning for faces took done");

  // The scan's picture always has the frame's size; a smaller one would be a fault of the scan.
  QV_CHECK_MSG(result.width() == w && result.height() == h,
               "the scan returned a " << result.width() << " x " << result.height()
                                      << " picture for a " << w << " x " << h << " frame");
  // Rows of the result are the frame's rows, so the copy is one block per row.
  const auto src = result.samples();
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(b.output + 3 * (std::size_t{y} * w),
                src.data() + 3 * (std::size_t{y} * result.width()), 3 * std::size_t{w});
}

}  // namespace quorvane::lib
