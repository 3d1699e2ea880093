// Runs tests/tindrel/detector_reference.py with Debian's python3 and OpenCV, for tests that
// compare with OpenCV; a test skips when either is missing.
#pragma once

#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "tindrel/scan_result.h"

namespace quorvane::tindrel {

// Boxes in failure messages as (x, y, w, h); every test that includes this prints them so.
inline void PrintTo(const Box& b, std::ostream* os) {
  *os << '(' << b.x << ", " << b.y << ", " << b.width << ", " << b.height << ')';
}

}  // namespace quorvane::tindrel

namespace quorvane::testing {

inline const char* kPython = "/usr/bin/python3";
inline const std::string kReference = std::string(QUORVANE_TESTS_DIR) + "/tindrel/detector_reference.py";

// Standard output of the reference script, or nothing when python3 or cv2 is missing.
inline std::optional<std::string> run_peer(const std::string& args) {
  std::FILE* f = ::popen((std::string(kPython) + " " + kReference + " " + args + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = ::pclose(f);
  // 3: no cv2 (the script says so); 127: no python3. Anything else is a fault of the test.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127))
    return std::nullopt;
  if (status != 0) {
    ADD_FAILURE() << "the reference script failed on: " << args;
    return std::nullopt;
  }
  return out;
}

// A file name of this process alone: other test programs may run at the same time.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "qv_detector_" + std::to_string(::getpid()) + "_" + name;
}

// A double written so that it reads back the same.
inline std::string exact(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

inline void write_raw(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint32_t c,
                      const std::uint8_t* data) {
  std::ofstream f(path, std::ios::binary);
  const std::uint32_t head[3] = {w, h, c};
  f.write(reinterpret_cast<const char*>(head), sizeof head);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(std::size_t{w} * h * c));
}

// Samples of a raw file and its width, height and channels.
struct Raw {
  std::uint32_t w = 0, h = 0, c = 0;
  std::vector<std::uint8_t> data;
};
inline Raw read_raw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  Raw r;
  std::uint32_t head[3] = {};
  f.read(reinterpret_cast<char*>(head), sizeof head);
  r.w = head[0];
  r.h = head[1];
  r.c = head[2];
  r.data.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

inline std::vector<tindrel::Box> parse_boxes(const std::string& text) {
  std::vector<tindrel::Box> out;
  std::istringstream in(text);
  tindrel::Box b;
  while (in >> b.x >> b.y >> b.width >> b.height) out.push_back(b);
  return out;
}

}  // namespace quorvane::testing
