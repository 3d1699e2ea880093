// Scans as the tests compare them: the committed photos as images, the heatmap scan's first phase through
// the engine (on a grey frame, any runner and options) and through the reference, and one
// expectation that two of them agree bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/frame_view.h"
#include "common/image.h"
#include "common/task_runner.h"
#include "support/photos.h"
#include "support/reference_scan.h"
#include "tindrel/cascade.h"
#include "tindrel/scan_engine.h"
#include "tindrel/scan_result.h"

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

// A cascade from OpenCV's folder, with its file name.
struct NamedCascade {
  std::string file;
  tindrel::HaarClassifier classifier;
};

// Every cascade of OpenCV's haarcascades folder that loads (the old-layout ones do not), read
// once per test program with the loader's lines swallowed; empty without opencv-data.
inline const std::vector<NamedCascade>& opencv_cascades() {
  static const std::vector<NamedCascade> all = [] {
    std::vector<NamedCascade> out;
    const std::filesystem::path dir = std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades";
    if (!std::filesystem::exists(dir)) return out;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      ::testing::internal::CaptureStdout();
      try {
        auto loaded = tindrel::HaarClassifier::from_xml(f.string());
        if (loaded) out.push_back({f.filename().string(), std::move(*loaded)});
      } catch (const common::InternalError&) {
      }
      ::testing::internal::GetCapturedStdout();
    }
    return out;
  }();
  return all;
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

// The engine's last result has the reference's drawing and counts.
inline void expect_same_drawing(const reference::ScanDrawing& want, const tindrel::ScanResult& got,
                                const std::string& what) {
  expect_same_drawing(Drawn(want), Drawn(reference::ScanDrawing{got.drawing, got.counts}), what);
}

}  // namespace quorvane::testing
