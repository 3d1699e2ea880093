// The tool's scans through the public header: the cascade, one scan context per worker, and
// the picture blended over the frame with the grouped detections drawn on.
#include "heatmap_scanner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "tool_console.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Strips the library's "cannot load cascade "<path>": " from a load failure's reason, since
// the tool's own line names the file already.
std::string load_reason(const std::string& path) {
  // Only an exact match at the start is removed; any other reason is returned whole. For a.xml,
  // `cannot load cascade "a.xml": bad stage` becomes "bad stage".
  std::string reason = library_reason();
  const std::string prefix = "cannot load cascade \"" + path + "\": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

// Asks the library afresh on each call and throws ToolError when the cascade cannot be described.
// The struct's size must be set before the call.
std::int32_t stage_count(const Cascade& cascade) {
  QuorvaneCascadeInfo info{};
  info.struct_size = sizeof info;
  clear_library_reason();
  if (quorvane_classifier_info(cascade.get(), &info) != 0)
    throw ToolError("cannot read the cascade: " + library_reason());
  return static_cast<std::int32_t>(info.stage_count);
}

// Throws when loading fails, so a constructed Cascade always starts with a classifier.
Cascade::Cascade(const std::string& path) {
  clear_library_reason();
  classifier_.reset(classifier_new(path.c_str()));
  if (!classifier_) throw ToolError(path + ": cannot load the cascade: " + load_reason(path));
}

// Builds a context and applies the settings to it, throwing ToolError with the command-line
// option's name at the first one refused. The scanner keeps its own copy of the settings, because
// use_range() later changes it without touching the caller's.
Scanner::Scanner(const Cascade& cascade, const ScanSettings& settings) : settings_(settings) {
  clear_library_reason();
  context_.reset(quorvane_context_new(cascade.get()));
  if (!context_) throw ToolError("cannot make a scan context: " + library_reason());
  // Only what differs from the context's defaults is set, so that an option the library
  // does not offer yet fails only when it is asked for.
  const ScanSettings defaults;
  const auto set = [&](const char* option, int key, std::int64_t value) {
    clear_library_reason();
    if (quorvane_context_set_int(context_.get(), key, value) != 0)
      throw ToolError(std::string("cannot use ") + option + ": " + library_reason());
  };
  // A setting equal to its default makes no library call, even when the user typed it.
  const auto set_changed = [&](const char* option, int key, std::int64_t value,
                               std::int64_t default_value) {
    if (value != default_value) set(option, key, value);
  };
  set_changed("--mode", QUORVANE_OPT_MODE, settings.mode, defaults.mode);
  set_changed("--min-face-factor", QUORVANE_OPT_MIN_FACE_FACTOR, settings.min_face_factor,
              defaults.min_face_factor);
  set_changed("--palette", QUORVANE_OPT_PALETTE, settings.palette, defaults.palette);
  set_changed("--threads", QUORVANE_OPT_THREADS, settings.threads, defaults.threads);
  set_changed("--view", QUORVANE_OPT_VIEW, settings.view, defaults.view);
  // Presence decides here, not the value: stage 0 is a real request and must still be sent.
  if (settings.stage_first) set("--stages", QUORVANE_OPT_STAGE_FIRST, *settings.stage_first);
  if (settings.stage_last) set("--stages", QUORVANE_OPT_STAGE_LAST, *settings.stage_last);
  // With a default range of, say, 0 to 100 and a request for 200 to 300, raising the upper end
  // first passes through 0 to 300; lower end first would give 200 to 100. A request for -50 to -10
  // needs the opposite order.
  if (settings.colour_scale == QUORVANE_SCALE_FIXED) {
    // LO < HI must hold after each call: move the end that makes room first.
    if (settings.range_lo >= defaults.range_hi) {
      set("--range", QUORVANE_OPT_RANGE_HI, settings.range_hi);
      set("--range", QUORVANE_OPT_RANGE_LO, settings.range_lo);
    } else {
      set("--range", QUORVANE_OPT_RANGE_LO, settings.range_lo);
      set("--range", QUORVANE_OPT_RANGE_HI, settings.range_hi);
    }
  }
  // Two options lead to this one setting, so the error names the one that chose it. The fixed
  // scale is switched on only after its two ends are in place.
  set_changed(settings.colour_scale == QUORVANE_SCALE_FIXED ? "--range" : "--zero-centre",
              QUORVANE_OPT_COLOUR_SCALE, settings.colour_scale, defaults.colour_scale);
  // Near misses are drawn from the recorded windows after the scan, so they need recording even
  // when the windows were not asked for themselves.
  if (settings.record_windows || settings.near_misses)
    set("--windows", QUORVANE_OPT_RECORD_WINDOWS, 1);
  stage_count_ = stage_count(cascade);
  if (settings.scale_factor) {
    clear_library_reason();
    if (quorvane_context_set_double(context_.get(), QUORVANE_OPT_SCALE_FACTOR,
                                    *settings.scale_factor) != 0)
      throw ToolError("cannot use --scale-factor: " + library_reason());
  }
}

// Scans one frame and paints `out` in layers: the heat picture, the frame blended in, near misses,
// then boxes. Both buffers hold width x height RGB pixels without padding. Blending reads `in`
// after `out` has been written, so they must be separate buffers unless the overlay is 1. A failed
// scan comes back as its reason instead of an exception, leaving the caller to decide whether to
// go on.
std::optional<std::string> Scanner::scan(const std::uint8_t* in, std::uint8_t* out,
                                         std::uint32_t width, std::uint32_t height) {
  const std::size_t length = std::size_t{3} * width * height;
  QuorvaneImage input{sizeof(QuorvaneImage), width, height, QUORVANE_FORMAT_RGB, 0, 0, 0,
                      const_cast<std::uint8_t*>(in), length};
  QuorvaneImage output = input;
  output.data = out;
  clear_library_reason();
  if (quorvane_context_scan(context_.get(), &input, &output) != 0) return library_reason();
  // At exactly 1 the blend would return the heat picture unchanged, so the pass is skipped.
  if (settings_.overlay != 1.0) blend_over(out, in, length, settings_.overlay);
  if (settings_.near_misses) {
    const std::vector<QuorvaneWindow> near = windows(*settings_.near_misses);
    clear_library_reason();
    // The upper depth is never below the lower one: asking for depth 30 in a cascade of 25 stages
    // passes 30 and 30.
    if (quorvane_draw_windows(out, width, height, near.data(), near.size(), *settings_.near_misses,
                              std::max(stage_count_, *settings_.near_misses)) != 0)
      return library_reason();
  }
  // Over the near misses, so that what the scan reports stays visible.
  if (settings_.boxes) draw_boxes(out, width, height, grouped());
  return std::nullopt;
}

// Scans without painting; the results stay in the context for drawing(), values() and the other
// getters.
std::optional<std::string> Scanner::scan_values(const std::uint8_t* in, std::uint32_t width,
                                                std::uint32_t height) {
  const QuorvaneImage input{sizeof(QuorvaneImage), width, height, QUORVANE_FORMAT_RGB, 0, 0, 0,
                            const_cast<std::uint8_t*>(in), std::size_t{3} * width * height};
  clear_library_reason();
  if (quorvane_context_scan(context_.get(), &input, nullptr) != 0) return library_reason();
  return std::nullopt;
}

// Fixes the colour range for the scans that follow; `lo` must be below `hi`. The current upper end
// is read from the context, not from the defaults, because an earlier call may have moved it.
void Scanner::use_range(std::int64_t lo, std::int64_t hi) {
  QuorvaneScanContext* ctx = context_.get();
  std::int64_t old_hi = 0;
  clear_library_reason();
  bool ok = quorvane_context_get_int(ctx, QUORVANE_OPT_RANGE_HI, &old_hi) == 0;
  // LO < HI must hold after each call: move the end that makes room first.
  if (lo >= old_hi) {
    // The && chain stops at the first failure, so the reason thrown below belongs to the call that
    // failed.
    ok = ok && quorvane_context_set_int(ctx, QUORVANE_OPT_RANGE_HI, hi) == 0 &&
         quorvane_context_set_int(ctx, QUORVANE_OPT_RANGE_LO, lo) == 0;
  } else {
    ok = ok && quorvane_context_set_int(ctx, QUORVANE_OPT_RANGE_LO, lo) == 0 &&
         quorvane_context_set_int(ctx, QUORVANE_OPT_RANGE_HI, hi) == 0;
  }
  ok = ok && quorvane_context_set_int(ctx, QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED) == 0;
  if (!ok) throw ToolError("cannot set the shared colour range: " + library_reason());
  // Updated only after every library call has succeeded.
  settings_.colour_scale = QUORVANE_SCALE_FIXED;
  settings_.range_lo = lo;
  settings_.range_hi = hi;
}

namespace {

// `c`, once the detector mode is known to read it (when that is the mode).
const Cascade& comparable(const Cascade& c, const ScanSettings& settings, const char* which) {
  if (settings.mode != QUORVANE_MODE_DETECTOR) return c;
  // The first call only measures the text. Both 0 and size_t(-1) let the cascade through; any
  // other length leads to the throw.
  const std::size_t n = quorvane_classifier_detector_problem(c.get(), nullptr, 0);
  if (n == 0 || n == static_cast<std::size_t>(-1)) return c;
  // One extra character leaves room for a terminator, which the message leaves out by taking just
  // n characters.
  std::vector<char> text(n + 1);
  quorvane_classifier_detector_problem(c.get(), text.data(), text.size());
  throw ToolError(std::string("cannot compare in detector mode: the detector cannot read the ") +
                  which + " cascade: " + std::string(text.data(), n));
}

}  // namespace

// Each cascade passes comparable() before its scanner is built, so an unreadable one is reported
// as the first or the --compare cascade.
ComparePair::ComparePair(const Cascade& first, const Cascade& second,
                         const ScanSettings& settings, bool difference)
    : first_(comparable(first, settings, "first"), settings),
      second_(comparable(second, settings, "--compare"), settings),
      settings_(settings),
      difference_(difference) {}

// Scans the frame with both cascades. With `difference_` set, `out` receives one picture of the
// frame's size; otherwise it must hold twice the width, first cascade on the left. The
// side-by-side path scans twice, because the shared colour range is known only after both value
// scans.
std::optional<std::string> ComparePair::scan(const std::uint8_t* in, std::uint8_t* out,
                                             std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  if (auto why = first_.scan_values(in, width, height)) return "first cascade: " + *why;
  if (auto why = second_.scan_values(in, width, height)) return "--compare cascade: " + *why;
  const std::vector<std::int32_t> a = first_.drawing(), b = second_.drawing();
  if (difference_) {
    std::vector<std::int32_t> d(pixels);
    // The subtraction runs in 64 bits and is then clamped: 2000000000 minus -2000000000 gives
    // 4000000000, stored as 2147483647.
    for (std::size_t i = 0; i < pixels; ++i)
      d[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          std::int64_t{a[i]} - b[i], INT32_MIN, INT32_MAX));
    const QuorvaneImage picture{sizeof(QuorvaneImage), width, height, QUORVANE_FORMAT_RGB, 0, 0,
                                0, out, 3 * pixels};
    clear_library_reason();
    if (quorvane_colour_values(d.data(), width, height, QUORVANE_SCALE_ZERO_CENTRE, 0, 0,
                               QUORVANE_PALETTE_DIVERGING, &picture) != 0)
      return library_reason();
    if (settings_.overlay != 1.0) blend_over(out, in, 3 * pixels, settings_.overlay);
    return std::nullopt;
  }
  // One range for both sides: the user's, or the extremes of both drawings.
  if (settings_.colour_scale != QUORVANE_SCALE_FIXED) {
    // The starting extremes are reversed so that the first value replaces both.
    std::int64_t lo = INT64_MAX, hi = INT64_MIN, magnitude = 0;
    for (const auto* v : {&a, &b})
      for (const std::int32_t x : *v) {
        lo = std::min<std::int64_t>(lo, x);
        hi = std::max<std::int64_t>(hi, x);
        // Widened before negating, since the negative of INT32_MIN does not fit in 32 bits.
        magnitude = std::max<std::int64_t>(magnitude, x < 0 ? -std::int64_t{x} : x);
      }
    if (settings_.colour_scale == QUORVANE_SCALE_ZERO_CENTRE) {
      // At least 1, so two all-zero drawings still give -1 to 1 instead of an empty range. The
      // upper limit matters for INT32_MIN, whose magnitude is one too large.
      magnitude = std::clamp<std::int64_t>(magnitude, 1, INT32_MAX);
      lo = -magnitude;
      hi = magnitude;
    } else if (pixels == 0) {
      lo = 0;
      hi = 1;
    } else if (lo >= hi) {
      hi = lo + 1;
    }
    // This alters the two scanners' settings but not the pair's own, so the range is worked out
    // again for each frame.
    first_.use_range(lo, hi);
    second_.use_range(lo, hi);
  }
  std::vector<std::uint8_t> left(3 * pixels), right(3 * pixels);
  if (auto why = first_.scan(in, left.data(), width, height)) return "first cascade: " + *why;
  if (auto why = second_.scan(in, right.data(), width, height)) return "--compare cascade: " + *why;
  const std::size_t row = std::size_t{3} * width;
  for (std::uint32_t y = 0; y < height; ++y) {
    // An output row is two input rows long. With a width of 4, `row` is 12 bytes, and for y = 1
    // the left half goes to byte 24 and the right half to byte 36.
    std::copy_n(left.data() + y * row, row, out + 2 * y * row);
    std::copy_n(right.data() + y * row, row, out + 2 * y * row + row);
  }
  return std::nullopt;
}

// Fills exactly one of `pair` and `single`, depending on whether a second cascade is given;
// `difference` has no effect without one.
Painter::Painter(const Cascade& cascade, const Cascade* other, const ScanSettings& settings,
                 bool difference) {
  if (other != nullptr)
    pair.emplace(cascade, *other, settings, difference);
  else
    single.emplace(cascade, settings);
}

// Copies the cells, so the result outlives the next scan. It is empty when the context has no
// drawing.
std::vector<std::int32_t> Scanner::drawing() const {
  std::uint32_t w = 0, h = 0;
  const std::int32_t* cells = quorvane_context_drawing(context_.get(), &w, &h);
  if (cells == nullptr) return {};
  return {cells, cells + std::size_t{w} * h};
}

// Returns the numbers behind the chosen view: stage depths for the depth view, the drawing for the
// others.
std::vector<std::int32_t> Scanner::values() const {
  if (settings_.view != QUORVANE_VIEW_DEPTH) return drawing();
  std::uint32_t w = 0, h = 0;
  const std::int32_t* cells = quorvane_context_depth(context_.get(), &w, &h);
  if (cells == nullptr) return {};
  return {cells, cells + std::size_t{w} * h};
}

// Counts first, then fills; taking the smaller of the two counts keeps the vector within what was
// really written.
std::vector<QuorvaneBox> Scanner::grouped() const {
  const std::size_t n =
      quorvane_context_grouped(context_.get(), kGroupMinNeighbours, kGroupEps, nullptr, 0);
  std::vector<QuorvaneBox> boxes(n);
  const std::size_t got = quorvane_context_grouped(context_.get(), kGroupMinNeighbours,
                                                   kGroupEps, boxes.data(), boxes.size());
  boxes.resize(std::min(n, got));
  return boxes;
}

// Passes `min_depth` to both calls, since the count is only right for the same limit.
std::vector<QuorvaneWindow> Scanner::windows(std::int32_t min_depth) const {
  const std::size_t n = quorvane_context_windows(context_.get(), min_depth, nullptr, 0);
  std::vector<QuorvaneWindow> w(n);
  const std::size_t got = quorvane_context_windows(context_.get(), min_depth, w.data(), w.size());
  w.resize(std::min(n, got));
  return w;
}

// Returns 0 when the scan had no levels, which nothing_found_note() words as no window fitting the
// frame.
std::uint64_t Scanner::smallest_window() const {
  const std::size_t n = quorvane_context_levels(context_.get(), nullptr, 0);
  std::vector<QuorvaneLevel> levels(n);
  levels.resize(std::min(n, quorvane_context_levels(context_.get(), levels.data(), n)));
  std::uint64_t smallest = 0;
  for (const QuorvaneLevel& l : levels)
    if (smallest == 0 || l.window_size < smallest) smallest = l.window_size;
  return smallest;
}

std::string nothing_found_note(std::uint64_t smallest_window) {
  if (smallest_window == 0) return "no window fitted the frame";
  return "the smallest window searched was " + std::to_string(smallest_window) +
         " pixels; a larger --min-face-factor looks for smaller faces";
}

// Mixes in place, `alpha` being the share of the heat picture: with 0.6, heat 200 over frame 100
// gives 120 + 40 = 160. `alpha` must lie in [0, 1], because only the upper end is capped before
// the cast to a byte.
void blend_over(std::uint8_t* heat, const std::uint8_t* frame, std::size_t length, double alpha) {
  const double beta = 1.0 - alpha;
  for (std::size_t i = 0; i < length; ++i) {
    const double v = std::round(alpha * heat[i] + beta * frame[i]);
    heat[i] = static_cast<std::uint8_t>(v > 255.0 ? 255.0 : v);
  }
}

void draw_boxes(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                const std::vector<QuorvaneBox>& boxes) {
  constexpr std::int64_t kThickness = 2;
  const auto paint = [&](std::int64_t x, std::int64_t y) {
    // Boxes may reach past the frame; pixels outside are dropped one by one, and signed 64-bit
    // coordinates let negative ones be tested.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = rgb + 3 * (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x));
    p[0] = 0;
    p[1] = 255;
    p[2] = 0;
  };
  for (const QuorvaneBox& b : boxes) {
    if (b.width <= 0 || b.height <= 0) continue;
    // The far edges are inclusive: x = 10 with width 5 ends at 14. The second line of the outline
    // is drawn inwards from these edges.
    const std::int64_t x0 = b.x, y0 = b.y, x1 = x0 + b.width - 1, y1 = y0 + b.height - 1;
    for (std::int64_t t = 0; t < kThickness; ++t) {
      for (std::int64_t x = x0; x <= x1; ++x) {
        paint(x, y0 + t);
        paint(x, y1 - t);
      }
      for (std::int64_t y = y0; y <= y1; ++y) {
        paint(x0 + t, y);
        paint(x1 - t, y);
      }
    }
  }
}

// Gives the reason a frame's size cannot be scanned, or nothing. The check applies to heatmap mode
// alone.
std::optional<std::string> impossible_size(std::uint32_t width, std::uint32_t height,
                                           const ScanSettings& settings) {
  if (settings.mode != QUORVANE_MODE_HEATMAP) return std::nullopt;
  // Whole-number division, so a height of 19 with factor 4 gives 4 and is refused, while 20 gives
  // 5 and passes. The factor must not be 0.
  const std::uint32_t first = height / settings.min_face_factor;
  // A first side that already reaches the shorter frame side is not reported: a 4 x 16 frame with
  // factor 4 passes, a 100 x 16 one does not.
  if (first >= 5 || first >= std::min(width, height)) return std::nullopt;
  return "the first window side would be " + std::to_string(first) + " pixels (height " +
         std::to_string(height) + " / --min-face-factor " +
         std::to_string(settings.min_face_factor) + "); it must be at least 5";
}

}  // namespace quorvane::tool
