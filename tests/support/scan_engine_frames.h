// Frames in every layout and the outputs of a scan engine, for comparing engines.
#pragma once

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/frame_view.h"
#include "common/image.h"
#include "common/task_runner.h"
#include "support/log_capture.h"
#include "support/random_scan_input.h"
#include "tindrel/scan_engine.h"

namespace quorvane::testing::engine_frames {

using common::PixelFormat;
using tindrel::ScanEngine;
using tindrel::ScanOptions;
using tindrel::WindowCounts;
using testing::random_rgb;

// A frame in some layout, owning its bytes.
struct LaidOut {
  // The view points into this buffer. Moving a LaidOut hands over the heap block and keeps the
  // view valid, but a copy's view would still point into the source's bytes, so the source must
  // outlive it.
  std::vector<std::uint8_t> bytes;
  common::FrameView view;
};

// `rgb` in layout `f`, rows `pad` bytes longer than needed, bottom-up when asked.
inline LaidOut lay_out(const common::RgbImage& rgb, PixelFormat f, std::uint32_t pad,
                       bool bottom_up) {
  const std::uint32_t w = rgb.width(), h = rgb.height();
  const unsigned bpp = common::bytes_per_pixel(f);
  const std::size_t row = std::size_t{bpp} * w + pad;
  // The extra byte keeps the buffer non-empty when the width or height is 0, so data() is a real
  // pointer. Padding keeps the 0xA5 fill, so a scan that strayed into it would read non-zero
  // samples. For Rgb, width 5 and pad 3, a row is 3 * 5 + 3 = 18 bytes.
  LaidOut out{std::vector<std::uint8_t>(row * h + 1, 0xA5), {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    // Bottom-up storage puts image row 0 last in memory: with h = 4, y = 0 lands in memory row 3.
    std::uint8_t* dst = out.bytes.data() + (bottom_up ? h - 1 - y : y) * row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto p = rgb.get(x, y);
      std::uint8_t* q = dst + std::size_t{bpp} * x;
      switch (f) {
        case PixelFormat::Rgb:
          q[0] = p[0], q[1] = p[1], q[2] = p[2];
          break;
        case PixelFormat::Bgr:
          q[0] = p[2], q[1] = p[1], q[2] = p[0];
          break;
        case PixelFormat::Rgba:
          q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 9;
          break;
        case PixelFormat::Bgra:
          q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 200;
          break;
        case PixelFormat::Grey:
          // Grey keeps the red channel alone, so the RGB frame to compare it with is
          // as_grey_frame(rgb), not rgb itself.
          q[0] = p[0];
          break;
      }
    }
  }
  const auto stride = static_cast<std::ptrdiff_t>(row);
  // The view starts at the image's top row, which for bottom-up is the last row in memory, and the
  // negative stride walks back from there. The test of h stops h - 1 from wrapping around when
  // there are no rows.
  out.view = {bottom_up && h > 0 ? out.bytes.data() + (h - 1) * row : out.bytes.data(),
              bottom_up ? -stride : stride, w, h, f};
  return out;
}

// The RGB frame a grey frame shows: (g, g, g) for its red channel.
inline common::RgbImage as_grey_frame(const common::RgbImage& rgb) {
  common::RgbImage out(rgb.width(), rgb.height());
  for (std::uint32_t y = 0; y < rgb.height(); ++y)
    for (std::uint32_t x = 0; x < rgb.width(); ++x) {
      const auto v = rgb.get(x, y)[0];
      out.set(x, y, {v, v, v});
    }
  return out;
}

// The log lines with their times blanked.
inline std::vector<std::string> lines(const LogCapture& log) {
  std::vector<std::string> out;
  // Digits directly before "ms" are blanked, so "12ms" becomes "#ms", while other numbers stay and
  // are compared.
  for (auto m : log.messages()) out.push_back(std::regex_replace(m, std::regex("\\d+ms"), "#ms"));
  return out;
}

inline std::vector<std::string> lines_without_total(std::vector<std::string> v) {
  // This line is cut down to its prefix, so whatever follows the prefix cannot make two runs
  // differ.
  for (auto& m : v)
    if (m.rfind("Looping took: ", 0) == 0) m = "Looping took: #";
  return v;
}

// What a scan gives, or its error.
struct Outputs {
  std::string error;
  std::vector<std::int32_t> drawing;
  std::vector<std::uint8_t> indices;
  WindowCounts counts;
  std::vector<std::string> log;
};

// After an internal error the drawing, indices and counts keep their initial values, while the log
// is still collected, so failed scans can be compared too.
inline Outputs engine_outputs(ScanEngine& engine, const common::FrameView& view,
                              const ScanOptions& opt, common::TaskRunner& runner) {
  Outputs o;
  const LogCapture log;
  try {
    engine.scan(view, opt, runner);
    const auto& r = engine.result();
    o.drawing.assign(r.drawing.values().begin(), r.drawing.values().end());
    o.indices.assign(engine.indices().samples().begin(), engine.indices().samples().end());
    o.counts = r.counts;
  } catch (const common::InternalError& e) {
    o.error = e.what();
  }
  o.log = lines_without_total(lines(log));
  return o;
}

// The error is compared first, since a differing outcome makes the other fields meaningless. A
// failed ASSERT returns from this function alone, and the calling test runs on.
inline void expect_same(const Outputs& want, const Outputs& got, const std::string& what) {
  ASSERT_EQ(want.error, got.error) << what;
  ASSERT_EQ(want.drawing, got.drawing) << what;
  ASSERT_EQ(want.indices, got.indices) << what;
  EXPECT_EQ(want.counts.accepted, got.counts.accepted) << what;
  EXPECT_EQ(want.counts.rejected, got.counts.rejected) << what;
  EXPECT_EQ(want.log, got.log) << what;
}

}  // namespace quorvane::testing::engine_frames
