// Drawings written as NumPy .npy files and grouped detections as JSON, one frame or a stream
// of them.
#include "raw_output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "image_codec.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// NumPy's format 1.0: magic, version, a little-endian header length, then a Python dict
// literal padded with spaces to a multiple of 64 bytes and ended by a line feed.
std::string npy_header(std::string_view shape) {
  std::string dict = "{'descr': '<i4', 'fortran_order': False, 'shape': (";
  dict += shape;
  dict += "), }";
  constexpr std::size_t kPrefix = 10;
  // Room for any frame count, so the header of a growing file never changes size.
  std::size_t total = kPrefix + dict.size() + 1;
  total = (total + 63) / 64 * 64;
  dict.append(total - kPrefix - dict.size() - 1, ' ');
  dict.push_back('\n');
  std::string header = "\x93NUMPY";
  header.push_back('\x01');
  header.push_back('\x00');
  header.push_back(static_cast<char>(dict.size() & 0xff));
  header.push_back(static_cast<char>(dict.size() >> 8));
  return header + dict;
}

// The drawing's cells as little-endian bytes whatever the host's order.
std::string le_bytes(const std::vector<std::int32_t>& cells) {
  std::string out(cells.size() * 4, '\0');
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(cells[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

[[noreturn]] void write_failed(const std::string& path) {
  throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

std::FILE* create(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
  return f;
}

void put(std::FILE* f, const std::string& path, std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) write_failed(path);
}

// A frame count written into a fixed-width field, so the header keeps its length.
std::string padded_count(std::uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(20 - s.size(), ' ') + s;
}

}  // namespace

void write_npy(const std::string& path, const std::vector<std::int32_t>& cells,
               std::uint32_t width, std::uint32_t height) {
  const std::string bytes = npy_header(std::to_string(height) + ", " + std::to_string(width)) +
                            le_bytes(cells);
  write_all(path, bytes.data(), bytes.size());
}

std::string boxes_json(const std::vector<QuorvaneBox>& boxes) {
  std::string s = "[";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const QuorvaneBox& b = boxes[i];
    if (i > 0) s += ", ";
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, falsely) about a chain of
    // temporaries starting with "[" + std::string.
    s += '[';
    s += std::to_string(b.x);
    s += ", ";
    s += std::to_string(b.y);
    s += ", ";
    s += std::to_string(b.width);
    s += ", ";
    s += std::to_string(b.height);
    s += ']';
  }
  return s + "]";
}

const char* verdict_name(std::int32_t verdict) {
  return verdict == QUORVANE_VERDICT_ACCEPTED       ? "accepted"
         : verdict == QUORVANE_VERDICT_LOW_CONTRAST ? "low contrast"
                                                    : "rejected";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string window_json(const QuorvaneWindow& w) {
  const std::string box = boxes_json({w.box});
  return "{\"box\": " + box.substr(1, box.size() - 2) + ", \"level\": " + std::to_string(w.level) +
         ", \"x\": " + std::to_string(w.x) + ", \"y\": " + std::to_string(w.y) +
         ", \"depth\": " + std::to_string(w.depth) + ", \"stage\": " + std::to_string(w.stage) +
         ", \"sum\": " + json_number(w.sum) + ", \"threshold\": " + json_number(w.threshold) +
         ", \"verdict\": \"" + verdict_name(w.verdict) + "\"}";
}

void write_windows(const std::string& path, const std::vector<QuorvaneWindow>& windows) {
  std::string text = "[";
  for (std::size_t i = 0; i < windows.size(); ++i)
    text += (i == 0 ? "\n" : ",\n") + window_json(windows[i]);
  text += windows.empty() ? "]\n" : "\n]\n";
  write_all(path, text.data(), text.size());
}

void write_detections(const std::string& path, const std::vector<QuorvaneBox>& boxes) {
  const std::string text = boxes_json(boxes) + "\n";
  write_all(path, text.data(), text.size());
}

NpyFrames::NpyFrames(const std::string& path, std::uint32_t width, std::uint32_t height)
    : path_(path), width_(width), height_(height), file_(create(path)) {
  put(file_.get(), path_,
      npy_header(padded_count(0) + ", " + std::to_string(height_) + ", " + std::to_string(width_)));
}

void NpyFrames::append(const std::vector<std::int32_t>& cells) {
  put(file_.get(), path_, le_bytes(cells));
  ++frames_;
}

void NpyFrames::finish() {
  if (!file_) return;
  const std::string header = npy_header(padded_count(frames_) + ", " + std::to_string(height_) +
                                        ", " + std::to_string(width_));
  if (std::fseek(file_.get(), 0, SEEK_SET) != 0) write_failed(path_);
  put(file_.get(), path_, header);
  if (std::fclose(file_.release()) != 0) write_failed(path_);
}

DetectionFrames::DetectionFrames(const std::string& path) : path_(path), file_(create(path)) {
  put(file_.get(), path_, "[");
}

void DetectionFrames::append(const std::vector<QuorvaneBox>& boxes) {
  put(file_.get(), path_, (frames_ == 0 ? "\n" : ",\n") + boxes_json(boxes));
  ++frames_;
}

void DetectionFrames::finish() {
  if (!file_) return;
  put(file_.get(), path_, frames_ == 0 ? "]\n" : "\n]\n");
  if (std::fclose(file_.release()) != 0) write_failed(path_);
}

}  // namespace quorvane::tool
