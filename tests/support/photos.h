// The committed photos (tests/data) as packed RGB, read once per test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/png_read.h"

namespace quorvane::testing {

struct Photo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // packed, rows from the top

  bool empty() const noexcept { return rgb.empty(); }
};

inline std::string data_path(const std::string& name) {
  return std::string(QUORVANE_TEST_DATA_DIR) + "/" + name;
}

// The photo `name` ("astronaut_640x480.png", "coffee_640x480.png"); a test that cannot read it
// fails, and gets an empty photo.
inline const Photo& photo(const std::string& name) {
  static std::map<std::string, Photo> cache;
  if (const auto it = cache.find(name); it != cache.end()) return it->second;
  Photo p;
  const std::string path = data_path(name);
  std::uint8_t* px = read_png_rgb(path.c_str(), &p.width, &p.height);
  if (px == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    p = {};
  } else {
    p.rgb.assign(px, px + std::size_t{3} * p.width * p.height);
    std::free(px);
  }
  return cache.emplace(name, std::move(p)).first->second;
}

// The 640 × 480 portrait most scans are checked on.
inline constexpr const char* kPortraitFile = "astronaut_640x480.png";
inline const Photo& portrait() { return photo(kPortraitFile); }

}  // namespace quorvane::testing
