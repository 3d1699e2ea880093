// The scan context's options, one row per integer option: key, name, range, where it is kept.
// set, get and the range query all read the same row, so they cannot disagree.
#include "lib/context_options.h"

#include <cmath>
#include <limits>

#include "common/check.h"
#include "quorvane/quorvane.h"

namespace quorvane::lib {
namespace {

using tindrel::ColourScale;
using tindrel::ScanMode;
using tindrel::View;

// More threads than this for one frame is a mistake, not a machine.
constexpr std::int64_t kMaxThreads = 1024;
// Held as a signed 64-bit number so that it can be compared with option values, which may be
// negative.
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The lowest value is written as -kAny - 1 in the table, because the positive counterpart of that
// number does not fit in 64 bits.
constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();

// The accessors are plain function pointers. Lambdas without captures convert to them, which lets
// the whole table be a compile-time constant.
struct IntOption {
  int key;
  const char* name;
  // Both ends belong to the range.
  OptionRange range;
  // Stores a value already inside the range.
  void (*set)(ContextOptions&, std::int64_t);
  std::int64_t (*get)(const ContextOptions&);
};

// Narrows without any check of its own, so it relies on the range test made before a setter runs.
template <class T>
constexpr T as(std::int64_t v) {
  return static_cast<T>(v);
}

// Rows are found by key, so their order does not matter, but a repeated key would hide the later
// row. A row's range must fit the type its setter casts to; the palette row also dereferences an
// optional, which needs every number in its range to be a known palette.
constexpr IntOption kIntOptions[] = {
    {QUORVANE_OPT_MIN_FACE_FACTOR, "min_face_factor", {0, kMaxU32},
     [](ContextOptions& o, std::int64_t v) { o.scan.min_face_factor = as<std::uint32_t>(v); },
     [](const ContextOptions& o) -> std::int64_t { return o.scan.min_face_factor; }},
    {QUORVANE_OPT_PALETTE, "palette", {QUORVANE_PALETTE_BINARY, QUORVANE_PALETTE_PLASMA},
     [](ContextOptions& o, std::int64_t v) { o.palette = *heatmap::color_maps_from_int(as<int>(v)); },
     [](const ContextOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.palette); }},
    // Any value: nonzero asks for the dump.
    {QUORVANE_OPT_DEBUG_DUMP, "debug_dump", {-kAny - 1, kAny},
     [](ContextOptions& o, std::int64_t v) { o.debug = v != 0; },
     [](const ContextOptions& o) -> std::int64_t { return o.debug ? 1 : 0; }},
    {QUORVANE_OPT_THREADS, "threads", {0, kMaxThreads},
     [](ContextOptions& o, std::int64_t v) { o.threads = as<std::uint32_t>(v); },
     [](const ContextOptions& o) -> std::int64_t { return o.threads; }},
    {QUORVANE_OPT_MODE, "mode", {QUORVANE_MODE_HEATMAP, QUORVANE_MODE_DETECTOR},
     [](ContextOptions& o, std::int64_t v) { o.scan.mode = as<ScanMode>(v); },
     [](const ContextOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.scan.mode); }},
    {QUORVANE_OPT_MIN_SIZE, "min_size", {0, kMaxU32},
     [](ContextOptions& o, std::int64_t v) { o.scan.min_size = as<std::uint32_t>(v); },
     [](const ContextOptions& o) -> std::int64_t { return o.scan.min_size; }},
    {QUORVANE_OPT_VIEW, "view", {QUORVANE_VIEW_HEAT, QUORVANE_VIEW_DEPTH},
     [](ContextOptions& o, std::int64_t v) { o.scan.view = as<View>(v); },
     [](const ContextOptions& o) -> std::int64_t { return static_cast<std::int64_t>(o.scan.view); }},
    {QUORVANE_OPT_STAGE_FIRST, "stage_first", {0, kMaxU32 - 1},
     [](ContextOptions& o, std::int64_t v) { o.scan.stage_first = as<std::uint32_t>(v); },
     [](const ContextOptions& o) -> std::int64_t { return o.scan.stage_first; }},
    // -1, the last stage, is kept as the largest stage number.
    {QUORVANE_OPT_STAGE_LAST, "stage_last", {-1, kMaxU32 - 1},
     [](ContextOptions& o, std::int64_t v) { o.scan.stage_last = as<std::uint32_t>(v); },
     [](const ContextOptions& o) -> std::int64_t {
       // Storing -1 in 32 bits gives 4294967295. The range ends one below that, so no explicit
       // stage number can be mistaken for it, and it is turned back into -1 here.
       return o.scan.stage_last == kMaxU32 ? -1 : std::int64_t{o.scan.stage_last};
     }},
    {QUORVANE_OPT_COLOUR_SCALE, "colour_scale", {QUORVANE_SCALE_FRAME, QUORVANE_SCALE_ZERO_CENTRE},
     [](ContextOptions& o, std::int64_t v) { o.scan.colour_scale = as<ColourScale>(v); },
     [](const ContextOptions& o) -> std::int64_t {
       return static_cast<std::int64_t>(o.scan.colour_scale);
     }},
    // Any pair; a scan with a fixed scale needs LO < HI.
    {QUORVANE_OPT_RANGE_LO, "range_lo", {-kAny - 1, kAny},
     [](ContextOptions& o, std::int64_t v) { o.scan.range_lo = v; },
     [](const ContextOptions& o) -> std::int64_t { return o.scan.range_lo; }},
    {QUORVANE_OPT_RANGE_HI, "range_hi", {-kAny - 1, kAny},
     [](ContextOptions& o, std::int64_t v) { o.scan.range_hi = v; },
     [](const ContextOptions& o) -> std::int64_t { return o.scan.range_hi; }},
    // Any value: nonzero asks for it.
    {QUORVANE_OPT_EXPLAIN, "explain", {-kAny - 1, kAny},
     [](ContextOptions& o, std::int64_t v) { o.explain = v != 0; },
     [](const ContextOptions& o) -> std::int64_t { return o.explain ? 1 : 0; }},
    {QUORVANE_OPT_RECORD_WINDOWS, "record_windows", {-kAny - 1, kAny},
     [](ContextOptions& o, std::int64_t v) { o.record_windows = v != 0; },
     [](const ContextOptions& o) -> std::int64_t { return o.record_windows ? 1 : 0; }},
};

// The one floating-point option.
constexpr int kScaleFactor = QUORVANE_OPT_SCALE_FACTOR;

// Finds the row for a key, or fails with a message that suits the caller. double_hint finishes the
// sentence for the scale factor, which is a known option but has no row in the table.
const IntOption& int_option(int key, const char* double_hint) {
  for (const IntOption& o : kIntOptions)
    if (o.key == key) return o;
  // Reached only when no row matched, so it separates a key of the wrong kind from one that is
  // unknown.
  QV_CHECK_MSG(key != kScaleFactor, "option " << key << " (scale_factor) " << double_hint);
  QV_FAIL("unknown option key " << key);
}

}  // namespace

void set_int_option(ContextOptions& o, int key, std::int64_t value) {
  const IntOption& opt = int_option(key, "takes a double: use quorvane_context_set_double");
  // Tested before the setter runs, so a refused value leaves the options unchanged. For threads,
  // 1024 is accepted and 1025 is not.
  QV_CHECK_MSG(value >= opt.range.lowest && value <= opt.range.highest,
               "option " << key << " (" << opt.name << "): " << value << " is outside "
                         << opt.range.lowest << "…" << opt.range.highest);
  opt.set(o, value);
}

// On/off options come back as 0 or 1 and not as the number given: setting explain to 5 reads back
// as 1.
std::int64_t get_int_option(const ContextOptions& o, int key) {
  return int_option(key, "is a double: use quorvane_context_get_double").get(o);
}

// Returns a copy of the same bounds that set_int_option tests against.
OptionRange int_option_range(int key) {
  return int_option(key, "is a double: any finite number above 1").range;
}

void set_double_option(ContextOptions& o, int key, double value) {
  QV_CHECK_MSG(key == kScaleFactor, "option key " << key << " is not a floating-point option");
  // The bound is exclusive: 1.1 is accepted and 1.0 is refused. NaN and infinity are stopped by
  // the isfinite test.
  QV_CHECK_MSG(std::isfinite(value) && value > 1.0, "option " << key << " (scale_factor): "
                                                              << value
                                                              << " is not a finite number above 1");
  o.scan.scale_factor = value;
}

// Needs the same key as the setter; an integer option's key is refused here, not converted to a
// double.
double get_double_option(const ContextOptions& o, int key) {
  QV_CHECK_MSG(key == kScaleFactor, "option key " << key << " is not a floating-point option");
  return o.scan.scale_factor;
}

}  // namespace quorvane::lib
