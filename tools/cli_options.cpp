// The options render and stream share, with their help text, and the value parsers that name
// the option in every usage error.
#include "cli_options.h"

#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include "heatmap_scanner.h"
#include "quorvane/quorvane.h"
#include "tool_error.h"

namespace quorvane::tool {

// Walks the command line one argument at a time and turns option texts into checked values,
// throwing UsageError that names the option when one doesn't fit. After each next() the caller
// matches the name and then calls value() or no_value(), which share the cursor's position and the
// value found after "=". parse_shared_option does this for the common options and returns false
// for a name it doesn't know, leaving it to the caller. Rules that span several options sit in
// check_compare_options and finish_shared_options, which need the settings complete and so come
// after the last argument.
bool ArgCursor::next() {
  // Without this, the "=" value of one option would still be there for the next.
  inline_value_.reset();
  if (index_ >= args_.size()) return false;
  const std::string_view arg = args_[index_++];
  // Only the first "--" is swallowed; arguments after it are plain ones even when they start with
  // a dash, and a second "--" is one of them.
  if (!options_ended_ && arg == "--") {
    options_ended_ = true;
    return next();
  }
  // The length test leaves a lone "-" a plain argument.
  is_option_ = !options_ended_ && arg.size() > 1 && arg[0] == '-';
  name_ = arg;
  // Splits at the first "=" and only for two dashes: "--range=-5:5" gives the name --range and the
  // value -5:5, while "-j=4" stays whole and matches no option. "--raw=" holds an empty value,
  // which is not the same as having none.
  if (is_option_ && arg.starts_with("--")) {
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name_ = arg.substr(0, eq);
      inline_value_ = arg.substr(eq + 1);
    }
  }
  return true;
}

// Takes the part after "=" if there is one, else uses up the next argument, even one that starts
// with a dash, so "--range -500:500" works. Call it once per option: a second call would swallow
// the argument that follows.
std::string_view ArgCursor::value() {
  if (inline_value_) return *inline_value_;
  if (index_ >= args_.size()) throw UsageError("option " + std::string(name_) + " needs a value");
  return args_[index_++];
}

void ArgCursor::no_value() const {
  if (inline_value_) throw UsageError("option " + std::string(name_) + " takes no value");
}

// The whole text must be digits. "12px" stops before the end, "-1" and empty text don't parse as
// unsigned, and a number too large for 64 bits sets the error code; each of these ends in the same
// message. Both limits are allowed values.
std::uint64_t parse_integer(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) {
    throw UsageError(std::string(option) + " wants a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return v;
}

double parse_fraction(std::string_view option, std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as a negated range test so that NaN, which from_chars can read, fails too; v < 0 || v
  // > 1 would let it through.
  if (ec != std::errc{} || end != text.data() + text.size() || !(v >= 0.0 && v <= 1.0)) {
    throw UsageError(std::string(option) + " wants a number from 0 to 1, not \"" +
                     std::string(text) + "\"");
  }
  return v;
}

FrameSize parse_frame_size(std::string_view option, std::string_view text) {
  // Returns the exception instead of throwing it, so that each throw stands visibly at its own
  // test.
  const auto bad = [&] {
    return UsageError(std::string(option) + " wants WIDTHxHEIGHT with sides from 1 to " +
                      std::to_string(kMaxSide) + ", such as 640x480, not \"" + std::string(text) +
                      "\"");
  };
  // "640x480" splits at position 3 into 640 and 480. In "640x480x3" the second part is "480x3",
  // which stops before its end and is refused.
  const auto x = text.find('x');
  if (x == std::string_view::npos) throw bad();
  std::uint32_t side[2] = {0, 0};
  const std::string_view parts[2] = {text.substr(0, x), text.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    const auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), side[i]);
    if (parts[i].empty() || ec != std::errc{} || end != parts[i].data() + parts[i].size() ||
        side[i] < 1 || side[i] > kMaxSide) {
      throw bad();
    }
  }
  return {side[0], side[1]};
}

int parse_palette(std::string_view option, std::string_view text) {
  struct Named {
    std::string_view name;
    int value;
  };
  static constexpr Named kPalettes[] = {{"plasma", QUORVANE_PALETTE_PLASMA},
                                        {"viridis", QUORVANE_PALETTE_VIRIDIS},
                                        {"nipy_spectral", QUORVANE_PALETTE_NIPY_SPECTRAL},
                                        {"binary", QUORVANE_PALETTE_BINARY}};
  // Names match exactly, capitals included.
  for (const auto& p : kPalettes)
    if (p.name == text) return p.value;
  throw UsageError(std::string(option) + " wants plasma, viridis, nipy_spectral or binary, not \"" +
                   std::string(text) + "\"");
}

unsigned default_jobs() {
  // The standard library may answer 0 when it can't tell the number of cores, and 0 jobs would
  // process nothing.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

// "A-B" (two whole numbers, or one, "A", meaning A-A) or "A:B" (two signed ones) into a pair.
std::pair<std::int64_t, std::int64_t> parse_pair(std::string_view option, std::string_view text,
                                                 char separator, std::int64_t min,
                                                 const char* wanted) {
  const auto bad = [&] {
    return UsageError(std::string(option) + " wants " + wanted + ", not \"" + std::string(text) +
                      "\"");
  };
  const auto sep = text.find(separator);
  // Only the dash form may lack its separator. Then both parts below are the whole text, so "3"
  // becomes 3 and 3.
  if (sep == std::string_view::npos && separator != '-') throw bad();
  std::int64_t v[2] = {0, 0};
  // The colon form can carry signs: "-500:500" splits at position 4 into -500 and 500. In the dash
  // form a leading minus leaves the first part empty and is refused.
  const std::string_view parts[2] = {text.substr(0, sep),
                                     sep == std::string_view::npos ? text : text.substr(sep + 1)};
  for (int i = 0; i < 2; ++i) {
    const auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v[i]);
    if (parts[i].empty() || ec != std::errc{} || end != parts[i].data() + parts[i].size() ||
        v[i] < min || v[i] > INT32_MAX) {
      throw bad();
    }
  }
  // Equal ends are fine for stages, where 2-2 means one stage, but not for a colour range, where
  // 5:5 would have no width. Reversed ends fail in both forms.
  if (v[0] >= v[1] && !(separator == '-' && v[0] == v[1])) throw bad();
  return {v[0], v[1]};
}

}  // namespace

const char* const kSharedHelp =
    R"(  --min-face-factor N    first window side is the height / N; larger finds smaller
                         objects and takes longer (default 4)
  --palette P            plasma, viridis, nipy_spectral or binary (default plasma)
  --overlay ALPHA        blend the picture over the image: per byte
                         round(ALPHA * picture + (1 - ALPHA) * image), 0 to 1
  --mode M               heatmap (default): raw feature sums over every window;
                         detector: the cascade as OpenCV's detector evaluates it
  --scale-factor S       detector mode: the pyramid's scale step, above 1 (default 1.2)
  --view V               heat (default): where weak classifiers fire; depth: the
                         deepest stage reached by a window covering each pixel
  --stages A-B           paint only the weak classifiers of stages A to B (from 0);
                         --stages A: stage A alone
  --range LO:HI          colour a fixed range of drawing values (LO at the palette's
                         start, HI at its end, values outside held at the ends), so
                         colours mean the same in every image; default: each image's
                         own minimum to maximum
  --zero-centre          zero at the palette's middle, the largest magnitude at its ends
  --boxes                draw the grouped detections (green) onto the picture; use it
                         with --mode detector: in heatmap mode almost no window passes
                         every stage on real photos, so there is rarely a box
  --detections FILE      write the grouped detections as JSON [[x, y, width, height], ...]
  --raw FILE             write the values behind the picture as a NumPy .npy file
                         (int32): the signed drawing, or with --view depth the depth
  -j, --jobs N           inputs processed at once (default: the number of cores)
  --threads N            threads for one input (default 1; 0: one per core); with
                         --jobs the two multiply: up to N * jobs threads in all
  --log                  the library's log lines, errors with their source place, on
                         standard error
  --quiet                no "Using cascade file" line, and no line saying that
                         --boxes or --detections found nothing
)";

// Touches the cursor only in a branch whose name matched, so after false the caller can still read
// the value itself. An option given twice keeps its last value.
bool parse_shared_option(ArgCursor& arg, std::string_view name, SharedOptions& o) {
  ScanSettings& scan = o.scan;
  if (name == "--min-face-factor") {
    scan.min_face_factor =
        static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, UINT32_MAX));
  } else if (name == "--palette") {
    scan.palette = parse_palette(name, arg.value());
  } else if (name == "--overlay") {
    scan.overlay = parse_fraction(name, arg.value());
  } else if (name == "-j" || name == "--jobs") {
    // Zero is refused here because finish_shared_options takes a job count of 0 as "not given".
    o.jobs = static_cast<unsigned>(parse_integer(name, arg.value(), 1, 1024));
  } else if (name == "--threads") {
    scan.threads = static_cast<unsigned>(parse_integer(name, arg.value(), 0, 1024));
  } else if (name == "--log") {
    arg.no_value();
    o.log = true;
  } else if (name == "--quiet") {
    arg.no_value();
    o.quiet = true;
  } else if (name == "--mode") {
    const std::string_view v = arg.value();
    if (v == "heatmap") {
      scan.mode = QUORVANE_MODE_HEATMAP;
    } else if (v == "detector") {
      scan.mode = QUORVANE_MODE_DETECTOR;
    } else {
      throw UsageError("--mode wants heatmap or detector, not \"" + std::string(v) + "\"");
    }
  } else if (name == "--scale-factor") {
    const std::string_view text = arg.value();
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Not only the lower limit matters: from_chars also reads "nan" and "inf". The negated
    // comparison catches the first, isfinite the second.
    if (ec != std::errc{} || end != text.data() + text.size() || !(v > 1.0) || !std::isfinite(v))
      throw UsageError("--scale-factor wants a number above 1, not \"" + std::string(text) + "\"");
    scan.scale_factor = v;
  } else if (name == "--view") {
    const std::string_view v = arg.value();
    if (v == "heat") {
      scan.view = QUORVANE_VIEW_HEAT;
    } else if (v == "depth") {
      scan.view = QUORVANE_VIEW_DEPTH;
    } else {
      throw UsageError("--view wants heat or depth, not \"" + std::string(v) + "\"");
    }
  } else if (name == "--stages") {
    const auto [a, b] = parse_pair(name, arg.value(), '-', 0,
                                   "A-B with 0 <= A <= B, such as 0-2, or one stage A");
    scan.stage_first = a;
    scan.stage_last = b;
  } else if (name == "--range") {
    const auto [lo, hi] = parse_pair(name, arg.value(), ':', INT32_MIN,
                                     "LO:HI with whole numbers LO < HI, such as -500:500");
    // Each of the two options looks for the other's mark in colour_scale, so the clash is found in
    // either order, while repeating the same option is allowed.
    if (scan.colour_scale == QUORVANE_SCALE_ZERO_CENTRE)
      throw UsageError("--zero-centre and --range exclude each other");
    scan.colour_scale = QUORVANE_SCALE_FIXED;
    scan.range_lo = lo;
    scan.range_hi = hi;
  } else if (name == "--zero-centre" || name == "--zero-center") {
    arg.no_value();
    if (scan.colour_scale == QUORVANE_SCALE_FIXED)
      throw UsageError("--zero-centre and --range exclude each other");
    scan.colour_scale = QUORVANE_SCALE_ZERO_CENTRE;
  } else if (name == "--boxes") {
    arg.no_value();
    scan.boxes = true;
  } else if (name == "--raw") {
    o.raw = std::string(arg.value());
  } else if (name == "--detections") {
    o.detections = std::string(arg.value());
  } else {
    return false;
  }
  return true;
}

// Run it once all options are parsed. The first test stands before the early return because
// --difference without --compare is an error of its own; the rest concern comparisons only.
void check_compare_options(bool compare, bool difference, const SharedOptions& o) {
  if (difference && !compare) throw UsageError("--difference needs --compare OTHER");
  if (!compare) return;
  if (o.raw || o.detections)
    throw UsageError("--raw and --detections take one cascade; leave out --compare");
  if (o.scan.near_misses || o.scan.record_windows)
    throw UsageError("--near-misses and --windows take one cascade; leave out --compare");
  if (o.scan.view != QUORVANE_VIEW_HEAT)
    throw UsageError("--compare draws the heat view: the depth view colours each cascade by "
                     "its own stage count");
  // Boxes are refused for the difference picture alone; a plain comparison may have them.
  if (difference && o.scan.boxes) throw UsageError("--boxes does not go with --difference");
}

// The scale factor is checked here and not while parsing because --mode may come later:
// "--scale-factor 1.1 --mode detector" is valid, though the mode is not yet set when the factor is
// read.
void finish_shared_options(SharedOptions& o) {
  if (o.jobs == 0) o.jobs = default_jobs();
  if (o.scan.scale_factor && o.scan.mode != QUORVANE_MODE_DETECTOR)
    throw UsageError("--scale-factor applies to --mode detector only");
}

}  // namespace quorvane::tool
