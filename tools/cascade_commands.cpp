// quorvane info and quorvane atlas: what a cascade holds, as facts and as pictures, read
// through the library's cascade-contents exports.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "heatmap_scanner.h"
#include "image_codec.h"
#include "quorvane/quorvane.h"
#include "tool_console.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Reads a cascade through the library and either reports its contents or draws it to a picture
// file. Both commands first go through the whole command line, throwing UsageError for a wrong
// one, and only then load the cascade with the library's own output switched off. info_command
// gathers everything into one Facts value before it prints, so the text and JSON forms show the
// same data. atlas_command fills one options struct, asks the library for the picture's size,
// allocates that many pixels, has the library draw into them and writes the file last. Library
// failures become ToolError, with the reason the library recorded.
constexpr const char* kInfoHelp =
    R"(Usage: quorvane info CASCADE [--json]

Tells what the cascade file holds: its window, stages, weak classifiers, features (upright
and tilted), tree nodes, the ranges of its leaves and thresholds, the largest rectangle
weight, each stage's weak classifier count and threshold, and what the default (heatmap)
and the detector scans read of it. A file the library cannot load is refused with the
reason.

  --json                 the same as one JSON object on standard output
  -h, --help             this text

Exit status: 0 done, 1 the cascade cannot be loaded, 2 wrong command line.
)";

constexpr const char* kAtlasHelp =
    R"(Usage: quorvane atlas CASCADE -o OUT [options]

Draws every stage of the cascade as one cell: the model window enlarged, with each weak
classifier's feature over it, pixels tinted by the sign of their net rectangle weight
(amber positive, blue negative; the more weak classifiers agree, the stronger the tint)
and, where a cell holds few weak classifiers, each rectangle outlined. Tilted features
are drawn as the rotated pixels the detector sums.

  -o, --output OUT       the picture to write (PNG, or JPEG for .jpg and .jpeg)
  --stages A-B           only stages A to B (from 0)
  --per-weak             one cell per weak classifier instead of per stage
  --over PICTURE         a PNG or JPEG (a face, say) shown grey under the features,
                         resized to the window; default plain grey
  --over-box X,Y,W,H     only that part of the --over picture (a detection box from
                         render --detections, say)
  --cell N               picture pixels per window pixel (default: a window about
                         120 pixels wide, 240 for a single weight map)
  --columns N            cells per row (default: a picture about 4:3)
  --weight-map           instead, the weight map: per window pixel, the sum over
                         every weak classifier and tree node of |the feature's net
                         weight there| x (largest leaf - smallest leaf), coloured
                         from 0 to the largest value: where the cascade looks
  --per-stage            with --weight-map: one map per stage, one shared colour range
  --palette P            with --weight-map: plasma (default), viridis,
                         nipy_spectral, binary or diverging
  --no-labels            no title, captions, legend or colour bar labels
  -h, --help             this text

Exit status: 0 done, 1 the cascade cannot be loaded or drawn, 2 wrong command line.
)";

// Loads quietly: these commands' standard output is their own.
Cascade load(const std::string& path) {
  // Must come before the Cascade is built: loading is what the library would report on, and its
  // lines would mix with the JSON of info or with a picture written to standard output.
  route_library_output({false, nullptr});
  return Cascade(path);
}

// Seventeen significant digits are enough for a reader to get back exactly the same double, at the
// price of looks: 0.1 comes out as 0.10000000000000001. The JSON form uses this; the text form
// uses short_number, which gives 0.1.
std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // JSON has no infinities or NaN.
  if (!std::isfinite(v)) return "null";
  return buf;
}

std::string short_number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Returns the string with its quotes, ready to be placed in JSON. The loop variable is unsigned so
// that bytes from 0x80 up, such as parts of UTF-8 characters, don't compare as negative and fall
// into the control character branch; they are copied as they are.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// What both output forms print. An empty detector_problem is read by detector_reads and print_json
// as "the detector accepts this cascade", and stages is indexed by stage number.
struct Facts {
  QuorvaneCascadeInfo info{};
  std::string detector_problem;
  std::vector<QuorvaneStage> stages;
};

Facts read_facts(const Cascade& cascade) {
  Facts f;
  // The struct is zeroed by its initializer and told its own size before the library fills it; the
  // stage structs below follow the same order.
  f.info.struct_size = sizeof f.info;
  // Clears what an earlier call may have recorded, so that the message thrown below speaks of this
  // read.
  clear_library_reason();
  if (quorvane_classifier_info(cascade.get(), &f.info) != 0)
    throw ToolError("cannot read the cascade: " + library_reason());
  // The first call, with no buffer, only asks for the length of the text. Zero means there is no
  // problem to tell, and the largest size_t is kept out because n + 1 would wrap to an empty
  // buffer.
  const std::size_t n = quorvane_classifier_detector_problem(cascade.get(), nullptr, 0);
  if (n > 0 && n != static_cast<std::size_t>(-1)) {
    // One byte more than the text, for the terminator; the assign below takes n characters and so
    // leaves it out of the string.
    std::vector<char> text(n + 1);
    quorvane_classifier_detector_problem(cascade.get(), text.data(), text.size());
    f.detector_problem.assign(text.data(), n);
  }
  for (std::uint64_t s = 0; s < f.info.stage_count; ++s) {
    QuorvaneStage st{};
    st.struct_size = sizeof st;
    if (quorvane_classifier_stage(cascade.get(), s, &st) != 0)
      throw ToolError("cannot read stage " + std::to_string(s) + ": " + library_reason());
    f.stages.push_back(st);
  }
  return f;
}

// Builds the sentence shared by the text and JSON forms. The tree and tilted clauses are added
// only when their counts are above zero: 3 trees of at most 2 nodes add "3 weak classifiers are
// trees of up to 2 nodes, of which it reads the first", while a cascade of upright stumps gets the
// first clause alone.
std::string default_scan_reads(const QuorvaneCascadeInfo& i) {
  std::string s = "every stage; of each weak classifier its first split (feature, threshold, "
                  "leaves 0 and 1)";
  if (i.tree_count > 0)
    s += "; " + std::to_string(i.tree_count) + " weak classifiers are trees of up to " +
         std::to_string(i.max_nodes) + " nodes, of which it reads the first";
  if (i.tilted_weak_count > 0)
    s += "; " + std::to_string(i.tilted_weak_count) +
         " tilted features are read as upright rectangles";
  return s;
}

std::string detector_reads(const Facts& f) {
  if (!f.detector_problem.empty()) return "refuses it: " + f.detector_problem;
  return "every node of every tree, tilted features as rotated rectangles";
}

void print_text(const std::string& path, const Facts& f) {
  const QuorvaneCascadeInfo& i = f.info;
  // Pads names to 18 characters, the length of the longest one, "default scan reads". A longer
  // name would push its value out of the column.
  const auto line = [](const char* name, const std::string& value) {
    std::printf("%-18s %s\n", name, value.c_str());
  };
  line("cascade", path);
  line("kind", "Haar cascade, OpenCV's boosted layout");
  line("window", std::to_string(i.window_width) + " x " + std::to_string(i.window_height) +
                     " pixels");
  line("stages", std::to_string(i.stage_count));
  line("weak classifiers", std::to_string(i.weak_count));
  // The file gives the total and the tilted count, so upright is the difference: 100 features with
  // 20 tilted print as 80 upright.
  line("features", std::to_string(i.feature_count) + " in the file: " +
                       std::to_string(i.feature_count - i.tilted_feature_count) + " upright, " +
                       std::to_string(i.tilted_feature_count) + " tilted");
  line("rectangles", std::to_string(i.rect_count) + " in the weak classifiers' first splits");
  line("tree nodes", std::to_string(i.node_count) + " (" +
                         (i.tree_count == 0 ? std::string("one per weak classifier: stumps")
                                            : "up to " + std::to_string(i.max_nodes) +
                                                  " per weak classifier, " +
                                                  std::to_string(i.tree_count) + " trees") +
                         ")");
  // Equal bounds print as one number: 2 and 2 give "2 per weak classifier", 2 and 4 give "2 to 4
  // per weak classifier".
  line("leaves", short_number(i.leaf_min) + " to " + short_number(i.leaf_max) + " (" +
                     (i.leaves_min == i.leaves_max
                          ? std::to_string(i.leaves_min)
                          : std::to_string(i.leaves_min) + " to " + std::to_string(i.leaves_max)) +
                     " per weak classifier)");
  line("node thresholds", short_number(i.node_threshold_min) + " to " +
                              short_number(i.node_threshold_max));
  line("stage thresholds", short_number(i.stage_threshold_min) + " to " +
                               short_number(i.stage_threshold_max));
  // Either end can have the larger magnitude, so both are compared: weights from -5 to 3 give 5.
  line("rectangle weights", std::to_string(i.weight_min) + " to " + std::to_string(i.weight_max) +
                                " (largest magnitude " +
                                std::to_string(std::max(std::abs(i.weight_min),
                                                        std::abs(i.weight_max))) +
                                ")");
  line("default scan reads", default_scan_reads(i));
  line("detector scan", detector_reads(f));
  std::printf("\nstage  weak  threshold\n");
  // The row number is the stage index that --stages of the atlas command counts by, from 0. The
  // cast makes the 64-bit count match %llu on platforms where its type is a plain long.
  for (std::size_t s = 0; s < f.stages.size(); ++s)
    std::printf("%5zu  %4llu  %s\n", s, static_cast<unsigned long long>(f.stages[s].weak_count),
                short_number(f.stages[s].threshold).c_str());
}

void print_json(const std::string& path, const Facts& f) {
  const QuorvaneCascadeInfo& i = f.info;
  std::string s = "{";
  // The value must already be valid JSON text, since only the name is quoted here; strings go
  // through json_string first. The size test works because s starts as the single character "{":
  // the first field gets no comma before it, the later ones do.
  const auto field = [&](const char* name, const std::string& value) {
    if (s.size() > 1) s += ", ";
    s += json_string(name) + ": " + value;
  };
  const auto u = [](std::uint64_t v) { return std::to_string(v); };
  field("cascade", json_string(path));
  field("kind", json_string("haar"));
  field("window_width", u(i.window_width));
  field("window_height", u(i.window_height));
  field("stage_count", u(i.stage_count));
  field("weak_count", u(i.weak_count));
  field("feature_count", u(i.feature_count));
  field("tilted_feature_count", u(i.tilted_feature_count));
  field("tilted_weak_count", u(i.tilted_weak_count));
  field("rect_count", u(i.rect_count));
  field("node_count", u(i.node_count));
  field("tree_count", u(i.tree_count));
  field("max_nodes", u(i.max_nodes));
  field("leaves_per_weak", "[" + u(i.leaves_min) + ", " + u(i.leaves_max) + "]");
  field("leaf_range", "[" + number(i.leaf_min) + ", " + number(i.leaf_max) + "]");
  field("node_threshold_range",
        "[" + number(i.node_threshold_min) + ", " + number(i.node_threshold_max) + "]");
  field("stage_threshold_range",
        "[" + number(i.stage_threshold_min) + ", " + number(i.stage_threshold_max) + "]");
  field("weight_range", "[" + std::to_string(i.weight_min) + ", " + std::to_string(i.weight_max) +
                            "]");
  field("default_scan_reads", json_string(default_scan_reads(i)));
  field("detector_readable", i.detector_readable ? "true" : "false");
  // The bare word null, not a quoted string, marks the absence of a problem, so a reader can test
  // for it without comparing text.
  field("detector_problem", f.detector_problem.empty() ? "null" : json_string(f.detector_problem));
  std::string stages = "[";
  // Stages are written in index order, so a reader can take an element's position as its stage
  // number.
  for (std::size_t k = 0; k < f.stages.size(); ++k) {
    if (k > 0) stages += ", ";
    stages += "{\"weak_count\": " + u(f.stages[k].weak_count) +
              ", \"max_weak_count\": " + u(f.stages[k].max_weak_count) +
              ", \"threshold\": " + number(f.stages[k].threshold) + "}";
  }
  field("stages", stages + "]");
  std::printf("%s}\n", s.c_str());
}

// The part `box` (x, y, width, height) of `frame`; it must lie inside.
Frame crop(const Frame& frame, const std::array<std::uint32_t, 4>& box, const std::string& name) {
  // The sums are made in 64 bits because two 32-bit values could wrap to a small number and pass
  // the test. For a picture 640 wide, x 600 with w 100 gives 700 and is refused, while w 40 gives
  // 640 and just fits.
  const auto [x, y, w, h] = box;
  if (std::uint64_t{x} + w > frame.width || std::uint64_t{y} + h > frame.height)
    throw ToolError(display_name(name) + ": --over-box " + std::to_string(x) + "," +
                    std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) +
                    " reaches past the " + std::to_string(frame.width) + "x" +
                    std::to_string(frame.height) + " picture");
  // Rows are packed, three bytes a pixel with no padding, which is what the row offsets below
  // count on.
  Frame out{w, h, std::vector<std::uint8_t>(std::size_t{3} * w * h)};
  // Copies a row at a time. With a frame 640 wide and a box at x 10, y 2, the first row starts at
  // byte 3 * (2 * 640 + 10) = 3870. Widening y to size_t first keeps the whole offset in size_t
  // arithmetic.
  for (std::uint32_t row = 0; row < h; ++row)
    std::copy_n(frame.rgb.data() + 3 * ((std::size_t{y} + row) * frame.width + x),
                std::size_t{3} * w, out.rgb.data() + std::size_t{3} * row * w);
  return out;
}

}  // namespace

// Returns 0 or throws UsageError or ToolError. Asking for help returns at once, so later arguments
// are not looked at, but an error earlier on the line is still thrown first.
int info_command(std::span<char* const> args) {
  std::optional<std::string> path;
  bool json = false;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      if (path) throw UsageError("give one CASCADE");
      path = std::string(name);
    } else if (name == "-h" || name == "--help") {
      std::fputs(kInfoHelp, stdout);
      return 0;
    } else if (name == "--json") {
      // Refuses --json=something, which would otherwise be dropped silently.
      arg.no_value();
      json = true;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (!path) throw UsageError("no CASCADE given");
  const Cascade cascade = load(*path);
  // All reads are done before the first byte is printed, so a stage that cannot be read leaves
  // standard output empty and not with half a report.
  const Facts f = read_facts(cascade);
  if (json)
    print_json(*path, f);
  else
    print_text(*path, f);
  return 0;
}

int atlas_command(std::span<char* const> args) {
  std::optional<std::string> path, output, over;
  std::optional<std::array<std::uint32_t, 4>> over_box;
  QuorvanePictureOptions o;
  // Sets the library's defaults first; the options below overwrite only what the user gave.
  quorvane_picture_options_init(&o);
  // These are kept until the whole line is read, so that which options go together is judged by
  // what was given and not by the order it was given in.
  bool weight_map = false, per_stage = false, palette_given = false, per_weak = false;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      if (path) throw UsageError("give one CASCADE");
      path = std::string(name);
    } else if (name == "-h" || name == "--help") {
      std::fputs(kAtlasHelp, stdout);
      return 0;
    } else if (name == "-o" || name == "--output") {
      output = std::string(arg.value());
    } else if (name == "--stages") {
      const std::string_view v = arg.value();
      // Splits at the first dash: "2-5" gives 2 and 5. A single number is refused here, and a
      // leading dash leaves an empty A, which parse_integer refuses.
      const auto dash = v.find('-');
      if (dash == std::string_view::npos)
        throw UsageError("--stages wants A-B with 0 <= A <= B, such as 0-2, not \"" +
                         std::string(v) + "\"");
      // The upper limit makes the 32-bit cast below lossless. The pair is not compared with the
      // cascade's stage count, since no cascade is loaded yet.
      const auto a = parse_integer(name, v.substr(0, dash), 0, UINT32_MAX);
      const auto b = parse_integer(name, v.substr(dash + 1), 0, UINT32_MAX);
      if (a > b) throw UsageError("--stages wants A-B with A <= B, not \"" + std::string(v) + "\"");
      o.stage_first = static_cast<std::uint32_t>(a);
      o.stage_last = static_cast<std::int64_t>(b);
    } else if (name == "--per-weak") {
      arg.no_value();
      per_weak = true;
    } else if (name == "--over") {
      over = std::string(arg.value());
    } else if (name == "--over-box") {
      const std::string_view v = arg.value();
      std::array<std::uint32_t, 4> box{};
      std::size_t start = 0;
      // For "213,77,134,134" the parts end at positions 3, 6, 10 and 14, the last being the end of
      // the text. Too few commas throw below; a fifth number stays attached to the fourth part, as
      // in "134,9", and parse_integer refuses it.
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t comma = k < 3 ? v.find(',', start) : v.size();
        if (comma == std::string_view::npos)
          throw UsageError("--over-box wants X,Y,W,H, such as 213,77,134,134, not \"" +
                           std::string(v) + "\"");
        // X and Y may be 0, but width and height start at 1, so crop never gets an empty box.
        box[k] = static_cast<std::uint32_t>(
            parse_integer(name, v.substr(start, comma - start), k < 2 ? 0 : 1, kMaxSide));
        start = comma + 1;
      }
      over_box = box;
    } else if (name == "--cell") {
      o.cell = static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, 64));
    } else if (name == "--columns") {
      o.columns = static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, 100000));
    } else if (name == "--weight-map") {
      arg.no_value();
      weight_map = true;
    } else if (name == "--per-stage") {
      arg.no_value();
      per_stage = true;
    } else if (name == "--palette") {
      const std::string_view v = arg.value();
      // The diverging palette is taken here because parse_palette, which the other commands share,
      // doesn't accept it.
      o.palette = v == "diverging" ? QUORVANE_PALETTE_DIVERGING : parse_palette(name, v);
      palette_given = true;
    } else if (name == "--no-labels") {
      arg.no_value();
      o.labels = 0;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (!path) throw UsageError("no CASCADE given");
  if (!output) throw UsageError("-o OUT is required");
  // Keeps picture bytes off the user's screen; a pipe or a redirected file passes.
  if (*output == kStdio && isatty(STDOUT_FILENO))
    throw UsageError("standard output is a terminal; redirect it or give -o FILE");
  if (over_box && !over) throw UsageError("--over-box needs --over PICTURE");
  if (weight_map && (per_weak || over))
    throw UsageError("--per-weak and --over draw the atlas, not the weight map");
  if (!weight_map && (per_stage || palette_given))
    throw UsageError("--per-stage and --palette go with --weight-map");
  o.per_weak = per_weak ? 1 : 0;
  o.per_stage = per_stage ? 1 : 0;

  const Cascade cascade = load(*path);
  // Both live outside the if because o.under points to under_image, which points into the pixels
  // of under. They must last until the drawing call returns.
  Frame under;
  QuorvaneImage under_image{};
  if (over) {
    under = read_image(*over);
    // Has to come before under_image is filled: the crop replaces the pixel vector, and a pointer
    // or size taken earlier would belong to the old one.
    if (over_box) under = crop(under, *over_box, *over);
    under_image = {sizeof(QuorvaneImage), under.width, under.height, QUORVANE_FORMAT_RGB, 0, 0,
                   0, under.rgb.data(), under.rgb.size()};
    o.under = &under_image;
  }
  Frame picture;
  clear_library_reason();
  // The size depends on the options, so this call and the drawing call below must get the same o
  // and the same choice of map or atlas. A change to o between them could make the buffer the
  // wrong size.
  const int sized = weight_map ? quorvane_classifier_weight_map_size(cascade.get(), &o,
                                                                     &picture.width, &picture.height)
                               : quorvane_classifier_atlas_size(cascade.get(), &o, &picture.width,
                                                                &picture.height);
  if (sized != 0) throw ToolError(*path + ": cannot draw: " + library_reason());
  picture.rgb.resize(std::size_t{3} * picture.width * picture.height);
  // Describes the pixels of picture without owning them, so the vector must not be resized from
  // here until the drawing is done.
  const QuorvaneImage out{sizeof(QuorvaneImage), picture.width, picture.height,
                          QUORVANE_FORMAT_RGB, 0, 0, 0, picture.rgb.data(), picture.rgb.size()};
  const int drawn = weight_map ? quorvane_classifier_weight_map(cascade.get(), &o, &out)
                               : quorvane_classifier_atlas(cascade.get(), &o, &out);
  if (drawn != 0) throw ToolError(*path + ": cannot draw: " + library_reason());
  // Reached only after a complete drawing, so a failure in loading or drawing leaves an existing
  // output file as it was.
  write_image(*output, picture);
  return 0;
}

}  // namespace quorvane::tool
