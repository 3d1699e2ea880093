// A scan context's options and the one table that sets, reads and range-checks them by key.
#pragma once

#include <cstdint>

#include "heatmap/heatmap.h"
#include "tindrel/scan_engine.h"

namespace quorvane::lib {

struct ContextOptions {
  tindrel::ScanOptions scan;
  heatmap::ColorMaps palette = heatmap::ColorMaps::Plasma;
  bool debug = false;
  std::uint32_t threads = 1;
  // Keep what the explanations read (the frame's integral images, the window records).
  bool explain = false;
  bool record_windows = false;
};

// The values an integer option accepts, both ends included.
struct OptionRange {
  std::int64_t lowest;
  std::int64_t highest;
};

// Each fails with an internal error for an unknown key, a key of the other kind (integer or
// floating-point), or a value outside the option's range, and then changes nothing.
void set_int_option(ContextOptions& o, int key, std::int64_t value);
std::int64_t get_int_option(const ContextOptions& o, int key);
OptionRange int_option_range(int key);
void set_double_option(ContextOptions& o, int key, double value);
double get_double_option(const ContextOptions& o, int key);

}  // namespace quorvane::lib
