// Scans as the tests compare them: the committed photos as images, the heatmap scan's first phase through
// the engine (on a grey frame, any runner and options) and through the reference, and one
// expectation that two of them agree bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/frame_view.h"
#include "common/image.h"
#include "common/task_runner.h"
#include "support/photos.h"
#include "support/reference_scan.h"
#include "tindrel/scan_engine.h"

namespace quorvane::testing {

// The photo `name` from tests/data as an image.
inline common::RgbImage photo_image(const std::string& name) {
  const Photo& p = photo(name);
  if (p.empty()) return common::RgbImage(1, 1);
  return common::RgbImage::from_samples(p.width, p.height, std::vector(p.rgb));
}

// The first phase of a scan, or nothing when it stopped with an internal error.
using Drawn = std::optional<reference::ScanDrawing>;

inline Drawn reference_drawing(const tindrel::HaarClassifier& c, const common::GreyImage& grey,
                               std::uint32_t min_face_factor) {
  try {
    return reference::scan_drawing(c, grey, min_face_factor);
  } catch (const common::InternalError&) {
    return std::nullopt;
  }
}

// The engine's drawing and counts for `frame` (whose reference is the scan of
// common::to_grey(frame)), with `options` (their min_face_factor set to `min_face_factor`).
inline Drawn engine_drawing(tindrel::ScanEngine& engine, const common::RgbImage& frame,
                            std::uint32_t min_face_factor, common::TaskRunner& runner,
                            tindrel::ScanOptions options = {}) {
  options.min_face_factor = min_face_factor;
  const common::FrameView view{frame.samples().data(),
                               static_cast<std::ptrdiff_t>(3 * std::size_t{frame.width()}),
                               frame.width(), frame.height(), common::PixelFormat::Rgb};
  try {
    engine.scan(view, options, runner);
  } catch (const common::InternalError&) {
    return std::nullopt;
  }
  return reference::ScanDrawing{engine.result().drawing, engine.result().counts};
}

inline Drawn engine_drawing(const tindrel::HaarClassifier& c, const common::RgbImage& frame,
                            std::uint32_t min_face_factor, tindrel::ScanOptions options = {}) {
  tindrel::ScanEngine engine(c);
  common::SerialRunner serial;
  return engine_drawing(engine, frame, min_face_factor, serial, options);
}

// The RGB frame whose grey conversion a grey image stands for: (g, g, g).
inline common::RgbImage grey_as_rgb(const common::GreyImage& g) {
  common::RgbImage out(g.width(), g.height());
  for (std::uint32_t y = 0; y < g.height(); ++y)
    for (std::uint32_t x = 0; x < g.width(); ++x) {
      const std::uint8_t v = g.get(x, y);
      out.set(x, y, {v, v, v});
    }
  return out;
}

// Both stopped, or both gave the same drawing and counts.
inline void expect_same_drawing(const Drawn& want, const Drawn& got, const std::string& what) {
  ASSERT_EQ(want.has_value(), got.has_value()) << what;
  if (!want) return;
  const auto& a = want->full.values();
  const auto& b = got->full.values();
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << what << ", cell " << i;
  EXPECT_EQ(want->counts.accepted, got->counts.accepted) << what;
  EXPECT_EQ(want->counts.rejected, got->counts.rejected) << what;
}

}  // namespace quorvane::testing
