// quorvane explain: why one box of a photo was found or missed, stage by stage, as a picture,
// a summary on standard output and, when asked, the whole trace as JSON.
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "image_codec.h"
#include "quorvane/quorvane.h"
#include "raw_output.h"
#include "tool_console.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Explains one box of an image: the code parses the command line, scans the whole frame with
// explaining switched on, asks the same context which windows overlap the box, and traces one of
// them. The cascade, the frame and the scan context live in explain_command, and the queries after
// the scan all read that context, so its options must be set first. Results go out as a printed
// summary, then the picture, then the JSON. Failures travel as exceptions: UsageError for the
// command line, ToolError for a library call that fails.
constexpr const char* kHelp =
    R"(Usage: quorvane explain --cascade FILE --box X,Y,W,H [options] INPUT -o OUT.png

Explains one window of a PNG or JPEG INPUT: the windows the scan evaluated over the box
(overlap of at least 0.5, deepest first), and the best of them traced stage by stage, as a
picture: its pixels enlarged with the weak classifiers that fired, every stage's sum against
its threshold, and each stage's firing weak classifiers.

  --cascade FILE         cascade XML in OpenCV's boosted Haar layout (required)
  --box X,Y,W,H          the box in frame pixels, e.g. a face the scan missed (required)
  -o, --output OUT       the picture to write (PNG; JPEG for .jpg or .jpeg)
  --json FILE            write the trace and the overlapping windows as JSON
  --stage K              draw stage K's weak classifiers large (default: the stage that
                         stopped the window, or the last)
  --nearest              trace the window nearest to the box, not the best overlapping one
  --mode M               detector (default): as OpenCV's detector evaluates the cascade;
                         heatmap: raw feature sums (the box must have a scanned size)
  --min-face-factor N    smallest window side is the height / N (default 4)
  --min-size N           detector mode: smallest window side in pixels
  --scale-factor S       detector mode: the pyramid's scale step (default 1.2)
  --threads N            threads for the scan (default 1; 0: one per core)
  --quiet                no "Using cascade file" line
  -h, --help             this text

Exit status: 0 done, 1 the input, the cascade or the box failed, 2 wrong command line.
)";

// Holds the parsed command line. An unset optional means the option was not given, which keeps
// "not asked for" apart from any real value; parse() refuses to return this without a cascade, a
// box, an input and at least one output.
struct ExplainOptions {
  std::string cascade;
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> json;
  std::optional<QuorvaneBox> box;
  // -1 cannot come from the command line, where --stage starts at 0, so it reaches the picture
  // call as "no stage chosen".
  std::int32_t stage = -1;
  bool nearest = false;
  int mode = QUORVANE_MODE_DETECTOR;
  std::uint32_t min_face_factor = 4;
  std::uint32_t min_size = 0;
  std::optional<double> scale_factor;
  unsigned threads = 1;
  bool quiet = false;
};

// Cuts the text at its first three commas and gives the last number everything that remains. For
// "10,20,30,40" the pieces start at 0, 3, 6 and 9. A fifth number stays inside the last piece,
// "40,50", and so reaches parse_integer as part of that text.
QuorvaneBox parse_box(std::string_view option, std::string_view text) {
  std::int64_t v[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = i < 3 ? text.find(',', at) : text.size();
    if (comma == std::string_view::npos) throw UsageError(std::string(option) + " takes X,Y,W,H");
    // The bounds of 0 to 65535 keep the later casts to 32 bits exact. A width or height of 0 gets
    // through here.
    v[i] = static_cast<std::int64_t>(parse_integer(option, text.substr(at, comma - at), 0, 65535));
    at = comma + 1;
  }
  if (at <= text.size()) throw UsageError(std::string(option) + " takes X,Y,W,H");
  return {static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
          static_cast<std::int32_t>(v[2]), static_cast<std::int32_t>(v[3])};
}

// Returns no value once help has been printed, which explain_command turns into exit status 0.
// Arguments are handled strictly in order, so an error ahead of --help is still thrown, and
// anything after it is not looked at. A repeated option overwrites its earlier value, while a
// second INPUT is refused.
std::optional<ExplainOptions> parse(std::span<char* const> args) {
  ExplainOptions o;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      if (!o.input.empty()) throw UsageError("explain takes one INPUT");
      o.input = name;
    } else if (name == "-h" || name == "--help") {
      std::fputs(kHelp, stdout);
      return std::nullopt;
    } else if (name == "--cascade") {
      o.cascade = arg.value();
    } else if (name == "--box") {
      o.box = parse_box(name, arg.value());
    } else if (name == "-o" || name == "--output") {
      o.output = std::string(arg.value());
    } else if (name == "--json") {
      o.json = std::string(arg.value());
    } else if (name == "--stage") {
      o.stage = static_cast<std::int32_t>(parse_integer(name, arg.value(), 0, 1u << 30));
    } else if (name == "--nearest") {
      arg.no_value();
      o.nearest = true;
    } else if (name == "--mode") {
      const std::string_view v = arg.value();
      if (v == "detector")
        o.mode = QUORVANE_MODE_DETECTOR;
      else if (v == "heatmap")
        o.mode = QUORVANE_MODE_HEATMAP;
      else
        throw UsageError("--mode takes heatmap or detector, not \"" + std::string(v) + "\"");
    } else if (name == "--min-face-factor") {
      o.min_face_factor = static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, 65535));
    } else if (name == "--min-size") {
      o.min_size = static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, 65535));
    } else if (name == "--scale-factor") {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      const std::string v(arg.value());
      char* end = nullptr;
      const double s = std::strtod(v.c_str(), &end);
      // Each test stops a different input: no number at all, trailing text as in "1.2x", anything
      // not above 1 including NaN, and infinity, which would pass the comparison.
      if (end == v.c_str() || *end != '\0' || !(s > 1.0) || !std::isfinite(s))
        throw UsageError("--scale-factor takes a number above 1, not \"" + v + "\"");
      o.scale_factor = s;
    } else if (name == "--threads") {
      o.threads = static_cast<unsigned>(parse_integer(name, arg.value(), 0, 1024));
    } else if (name == "--quiet") {
      arg.no_value();
      o.quiet = true;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  // Required options are checked only after the loop, so they may come in any order.
  if (o.cascade.empty()) throw UsageError("--cascade FILE is required");
  if (!o.box) throw UsageError("--box X,Y,W,H is required");
  if (o.input.empty()) throw UsageError("no INPUT image given");
  if (!o.output && !o.json) throw UsageError("give -o OUT, --json FILE or both");
  return o;
}

// Lets unique_ptr release the context through the C interface, on normal return and when a later
// check throws.
struct ContextFree {
  void operator()(QuorvaneScanContext* c) const { quorvane_context_free(c); }
};

// Turns a non-zero library status into a ToolError. The reason is read after the call given as the
// first argument has finished, so it describes that call.
void check(int status, const std::string& what) {
  if (status != 0) throw ToolError(what + ": " + library_reason());
}

// Two decimals for the printed text: -0.456 becomes "-0.46". A number too long for the buffer is
// cut at 63 characters.
std::string fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The trace's summary line, as the library's picture writes it.
std::string summary(const QuorvaneTrace& t, std::size_t stages) {
  std::string s = "evaluated at level " + std::to_string(t.level) + " (scale " + fixed(t.scale) +
                  "), ";
  const QuorvaneWindow& w = t.window;
  // Comes before the other verdicts because no stage ran, so there is no sum or threshold to
  // report.
  if (w.verdict == QUORVANE_VERDICT_LOW_CONTRAST) return s + "too flat to evaluate: no stage ran";
  if (w.verdict == QUORVANE_VERDICT_ACCEPTED)
    return s + "passed all " + std::to_string(stages) + " stages; last stage: sum " +
           fixed(w.sum) + " above threshold " + fixed(w.threshold);
  // The depth counts the stage that stopped the window, hence the minus one: depth 7 in a cascade
  // of 25 reads "passed 6 of 25 stages".
  return s + "passed " + std::to_string(w.depth - 1) + " of " + std::to_string(stages) +
         " stages; stage " + std::to_string(w.stage) + ": sum " + fixed(w.sum) +
         " below threshold " + fixed(w.threshold);
}

}  // namespace

int explain_command(std::span<char* const> args) {
  const std::optional<ExplainOptions> parsed = parse(args);
  if (!parsed) return 0;
  const ExplainOptions& o = *parsed;
  // Done before the cascade is loaded, so that whatever the library prints while loading already
  // follows --quiet.
  route_library_output({false, o.quiet ? nullptr : stdout});
  const Cascade cascade(o.cascade);
  const Frame frame = read_image(o.input);

  clear_library_reason();
  // Declared after the cascade, so the context is freed before it.
  std::unique_ptr<QuorvaneScanContext, ContextFree> ctx(quorvane_context_new(cascade.get()));
  if (!ctx) throw ToolError("cannot make a scan context: " + library_reason());
  check(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MODE, o.mode), "--mode");
  check(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_FACE_FACTOR, o.min_face_factor),
        "--min-face-factor");
  check(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_MIN_SIZE, o.min_size), "--min-size");
  // Left alone when not given, so the library's own default step applies.
  if (o.scale_factor)
    check(quorvane_context_set_double(ctx.get(), QUORVANE_OPT_SCALE_FACTOR, *o.scale_factor),
          "--scale-factor");
  check(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_THREADS, o.threads), "--threads");
  // Must precede the scan, because the overlap, trace and picture calls below query what this
  // context did.
  check(quorvane_context_set_int(ctx.get(), QUORVANE_OPT_EXPLAIN, 1), "explaining");
  const QuorvaneImage input{sizeof(QuorvaneImage), frame.width, frame.height, QUORVANE_FORMAT_RGB,
                            0, 0, 0, const_cast<std::uint8_t*>(frame.rgb.data()),
                            frame.rgb.size()};
  // No output image is passed: the heat picture is not needed, only what the context keeps. The
  // const_cast above is there because the image struct has a single, non-const data pointer for
  // input and output alike.
  check(quorvane_context_scan(ctx.get(), &input, nullptr), display_name(o.input) + ": not scanned");

  // The windows over the box, best first.
  clear_library_reason();
  const QuorvaneBox box = *o.box;
  // The first call passes no buffers and only asks for the count; the second fills arrays of that
  // size.
  std::size_t n = quorvane_context_why_missed(ctx.get(), box, 0.5, nullptr, nullptr, 0);
  // A count of 0 can mean "nothing overlaps" or a failure. Only the error text tells them apart,
  // which is why it was cleared just before.
  if (n == 0 && quorvane_last_error() != nullptr) throw ToolError("--box: " + library_reason());
  std::vector<QuorvaneWindow> over(n);
  std::vector<double> iou(n);
  // Trusts no count beyond the space provided, and both arrays are cut to the same length so that
  // iou[i] keeps belonging to over[i].
  n = std::min(n, quorvane_context_why_missed(ctx.get(), box, 0.5, over.data(), iou.data(), n));
  over.resize(n);
  iou.resize(n);

  // Without an overlapping window the box itself is handed to the trace, as with --nearest. The
  // window really traced is therefore read from t.window afterwards, and the picture gets the same
  // `traced` box so that both show one window.
  const QuorvaneBox traced = o.nearest || over.empty() ? box : over[0].box;
  QuorvaneTrace t{};
  // The size has to be filled in before the call. This first trace has no arrays and yields the
  // three counts that size the vectors below.
  t.struct_size = sizeof t;
  clear_library_reason();
  check(quorvane_context_trace(ctx.get(), traced, &t, nullptr, 0, nullptr, 0, nullptr, 0), "--box");
  std::vector<QuorvaneTraceStage> stages(t.stage_count);
  std::vector<QuorvaneTraceNode> nodes(t.node_count);
  std::vector<QuorvaneTraceRect> rects(t.rect_count);
  check(quorvane_context_trace(ctx.get(), traced, &t, stages.data(), stages.size(), nodes.data(),
                               nodes.size(), rects.data(), rects.size()),
        "--box");
  const auto stages_in_cascade = static_cast<std::size_t>(stage_count(cascade));

  std::printf("%zu windows overlap the box by at least 0.5%s\n", n,
              n == 0 ? "" : "; the deepest first:");
  // Prints at most five windows; the JSON lists all of them.
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) {
    const QuorvaneWindow& w = over[i];
    // The margin is sum minus threshold, so a sum of 12.50 against 13.25 prints -0.75.
    std::printf("  (%d, %d) %d x %d, overlap %.2f: %s, %d stages run, stage %d margin %s\n",
                w.box.x, w.box.y, w.box.width, w.box.height, iou[i], verdict_name(w.verdict),
                w.depth, w.stage, fixed(w.sum - w.threshold).c_str());
  }
  std::printf("traced window (%d, %d) %d x %d: %s\n", t.window.box.x, t.window.box.y,
              t.window.box.width, t.window.box.height, summary(t, stages_in_cascade).c_str());

  if (o.output) {
    std::uint32_t w = 0, h = 0;
    clear_library_reason();
    check(quorvane_context_explain_picture(ctx.get(), traced, o.stage, nullptr, 0, &w, &h),
          "the picture");
    // Starting from a size_t keeps the product out of 32-bit arithmetic. The width and height come
    // from the sizing call above, so the two calls must name the same window and stage.
    Frame page{w, h, std::vector<std::uint8_t>(std::size_t{3} * w * h)};
    check(quorvane_context_explain_picture(ctx.get(), traced, o.stage, page.rgb.data(),
                                           page.rgb.size(), &w, &h),
          "the picture");
    write_image(*o.output, page);
  }
  if (o.json) {
    // Drops the first and last character of the one-box list, leaving the bare element as the
    // value of "box".
    std::string s = "{\n  \"box\": " + boxes_json({box}).substr(1, boxes_json({box}).size() - 2);
    s += ",\n  \"window\": " + window_json(t.window);
    s += ",\n  \"window_size\": " + std::to_string(t.window_size) + ", \"scale\": " +
         json_number(t.scale) + ", \"exact\": " + (t.exact ? "true" : "false") +
         ", \"norm\": " + json_number(t.norm) + ", \"margin\": " + json_number(t.margin);
    // Inserted without escaping, which holds as long as summary() builds its text from plain words
    // and numbers; a quote or backslash added there would break the JSON.
    s += ",\n  \"summary\": \"" + summary(t, stages_in_cascade) + "\"";
    s += ",\n  \"stages\": [";
    for (std::size_t si = 0; si < stages.size(); ++si) {
      const QuorvaneTraceStage& st = stages[si];
      s += std::string(si ? "," : "") + "\n    {\"sum\": " + json_number(st.sum) +
           ", \"threshold\": " + json_number(st.threshold) + ", \"passed\": " +
           (st.passed ? "true" : "false") + ", \"nodes\": [";
      for (std::uint32_t k = 0; k < st.node_count; ++k) {
        // Nodes of all stages share one array, and rectangles of all nodes another. Each stage and
        // node stores its first index and count, so a stage with first_node 10 and node_count 3
        // owns nodes 10 to 12.
        const QuorvaneTraceNode& nd = nodes[st.first_node + k];
        s += std::string(k ? ", " : "") + "{\"weak\": " + std::to_string(nd.weak) +
             ", \"node\": " + std::to_string(nd.node) + ", \"feature\": " +
             std::to_string(nd.feature) + ", \"value\": " + json_number(nd.value) +
             ", \"threshold\": " + json_number(nd.threshold) + ", \"fired\": " +
             (nd.fired ? "true" : "false") + ", \"tilted\": " + (nd.tilted ? "true" : "false") +
             (nd.leaf_taken ? ", \"leaf\": " + json_number(nd.leaf) : std::string()) +
             ", \"rects\": [";
        for (std::uint32_t r = 0; r < nd.rect_count; ++r) {
          const QuorvaneTraceRect& rc = rects[nd.first_rect + r];
          s += std::string(r ? ", " : "") + "[" + std::to_string(rc.x) + ", " +
               std::to_string(rc.y) + ", " + std::to_string(rc.width) + ", " +
               std::to_string(rc.height) + ", " + std::to_string(rc.weight) + "]";
        }
        s += "]}";
      }
      s += "]}";
    }
    s += "\n  ],\n  \"overlapping\": [";
    for (std::size_t i = 0; i < n; ++i) {
      std::string w = window_json(over[i]);
      // Inserts before the closing brace, making "iou" the last member of the window's object.
      w.insert(w.size() - 1, ", \"iou\": " + json_number(iou[i]));
      s += std::string(i ? "," : "") + "\n    " + w;
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket gets its own line.
    s += std::string(n ? "\n  " : "") + "]\n}\n";
    // The whole text is built in memory first, so a failure while building it leaves no
    // half-written file.
    write_all(*o.json, s.data(), s.size());
  }
  return 0;
}

}  // namespace quorvane::tool
