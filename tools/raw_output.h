// The tool's raw results: signed drawings as NumPy .npy files (int32, little-endian) and
// grouped detections as JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/quorvane.h"

namespace quorvane::tool {

// Writes one drawing of height x width cells as an .npy file of that shape.
void write_npy(const std::string& path, const std::vector<std::int32_t>& cells,
               std::uint32_t width, std::uint32_t height);

// Boxes as a JSON list of [x, y, width, height], without a line feed.
std::string boxes_json(const std::vector<QuorvaneBox>& boxes);

// One evaluated window as a JSON object: box, level, position, depth, stage, sum, threshold
// and verdict ("accepted", "rejected" or "low contrast").
std::string window_json(const QuorvaneWindow& w);
// The name of a QUORVANE_VERDICT_* value.
const char* verdict_name(std::int32_t verdict);
// A double for JSON: nine significant digits, null when not finite.
std::string json_number(double v);

// Writes windows as a JSON list, one window a line.
void write_windows(const std::string& path, const std::vector<QuorvaneWindow>& windows);

// Writes `boxes_json(boxes)` and a line feed to `path`.
void write_detections(const std::string& path, const std::vector<QuorvaneBox>& boxes);

// A growing .npy file of frames x height x width int32 cells, for stream: each frame is
// appended, and the header, sized for any count, is rewritten with the final count.
class NpyFrames {
 public:
  NpyFrames(const std::string& path, std::uint32_t width, std::uint32_t height);
  void append(const std::vector<std::int32_t>& cells);
  // Rewrites the header with the number of frames appended and closes the file.
  void finish();

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::uint32_t width_, height_;
  std::uint64_t frames_ = 0;
  std::unique_ptr<std::FILE, Close> file_;
};

// A JSON list with one list of grouped detections per frame, for stream.
class DetectionFrames {
 public:
  explicit DetectionFrames(const std::string& path);
  void append(const std::vector<QuorvaneBox>& boxes);
  void finish();

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::uint64_t frames_ = 0;
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace quorvane::tool
