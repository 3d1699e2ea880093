// quorvane render: image files in, pictures out, many files in parallel over one classifier,
// each worker with its own scan context.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "heatmap_scanner.h"
#include "image_codec.h"
#include "raw_output.h"
#include "tool_console.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

namespace fs = std::filesystem;

// The help is printed in three pieces: this head, the shared options' text, then the tail. fputs
// adds no line feed, so each piece must end with its own.
constexpr const char* kHelpHead =
    R"(Usage: quorvane render --cascade FILE [options] INPUT... (-o OUT | --out-dir DIR)

Renders where the cascade's weak classifiers fire in each PNG or JPEG INPUT as a picture
of the input's size. "-" as INPUT is standard input, as OUT standard output (PNG).

  --cascade FILE         cascade XML in OpenCV's boosted Haar layout (required)
  -o, --output OUT       the picture to write, JPEG when OUT ends in .jpg or .jpeg,
                         else PNG; only with a single INPUT
  --out-dir DIR          write DIR/<input name>.png for each INPUT; DIR is created
  --quality Q            JPEG quality, 1 to 100 (default 90)
  --no-orientation       take JPEGs as stored, ignoring their EXIF orientation
  --near-misses N        draw every window that ran at least N stages as a box coloured
                         by its depth (detections two pixels wide), with a colour bar
  --windows FILE         write every evaluated window (with --near-misses: those drawn)
                         as JSON: box, level, position, depth, stage, sum, threshold, verdict
  --compare OTHER        also scan with the cascade OTHER, same options, and put its
                         picture right of the first one's (twice the input's width),
                         both coloured through one range: the extremes of both drawings
                         (-M to M with --zero-centre, M the largest magnitude), or
                         --range; heat view only
  --difference           with --compare: one picture of the first drawing minus the
                         second, zero-centred through a diverging palette (blue: the
                         first cascade paints less, red: more)
)";

constexpr const char* kHelpTail =
    R"(  -h, --help             this text

With several inputs, --raw, --detections and --windows name a folder that gets <input name>.npy or
.json for each. A progress line goes to standard error when it is a terminal and several
inputs are given. An input that fails is reported in one line and skipped; the exit
status is then 1.
Exit status: 0 done, 1 some input or the cascade failed, 2 wrong command line.
)";

// The defaults stand for options that were not given, and an empty cascade means --cascade is
// missing. Once parse returns a value, cascade and inputs are not empty and exactly one of output
// and out_dir is set; render_command relies on this without checking again.
struct RenderOptions {
  std::string cascade;
  std::optional<std::string> output;
  std::optional<std::string> out_dir;
  int quality = 90;
  bool orientation = true;
  std::optional<std::string> compare;
  bool difference = false;
  SharedOptions shared;
  std::optional<std::string> windows;
  std::vector<std::string> inputs;
};

// Returns nothing only after printing the help; a wrong command line throws UsageError. The loop
// checks single values, while rules between options wait until all of them are read, so their
// order on the command line does not matter.
std::optional<RenderOptions> parse(std::span<char* const> args) {
  RenderOptions o;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      // The order given is kept, because the lists of output paths are later indexed with the same
      // numbers as this one.
      o.inputs.emplace_back(name);
    } else if (name == "-h" || name == "--help") {
      std::fputs(kHelpHead, stdout);
      std::fputs(kSharedHelp, stdout);
      std::fputs(kHelpTail, stdout);
      return std::nullopt;
    } else if (name == "--cascade") {
      o.cascade = arg.value();
    } else if (name == "-o" || name == "--output") {
      o.output = std::string(arg.value());
    } else if (name == "--out-dir") {
      o.out_dir = std::string(arg.value());
    } else if (name == "--quality") {
      o.quality = static_cast<int>(parse_integer(name, arg.value(), 1, 100));
    } else if (name == "--no-orientation") {
      arg.no_value();
      o.orientation = false;
    } else if (name == "--near-misses") {
      // The upper bound, 1073741824, fits std::int32_t, so the cast loses nothing. A given 0 is a
      // value of its own and differs from an option that was left out.
      o.shared.scan.near_misses =
          static_cast<std::int32_t>(parse_integer(name, arg.value(), 0, 1u << 30));
    } else if (name == "--windows") {
      o.windows = std::string(arg.value());
      // Recording has to be asked for here: the painters take the scan options when they are
      // built, and the windows are read back only after a scan.
      o.shared.scan.record_windows = true;
    } else if (name == "--compare") {
      o.compare = std::string(arg.value());
    } else if (name == "--difference") {
      arg.no_value();
      o.difference = true;
    } else if (parse_shared_option(arg, name, o.shared)) {
      // parse_shared_option returns true when it took the option; only a name it also declines
      // reaches the error below.
      continue;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (o.cascade.empty()) throw UsageError("--cascade FILE is required");
  check_compare_options(o.compare.has_value(), o.difference, o.shared);
  if (o.inputs.empty()) throw UsageError("no INPUT image given");
  // Equal answers mean that both or neither were given, and both cases are refused.
  if (o.output.has_value() == o.out_dir.has_value()) {
    throw UsageError("give either -o OUT or --out-dir DIR");
  }
  if (o.output && o.inputs.size() > 1) {
    throw UsageError("-o takes a single INPUT; use --out-dir DIR for several");
  }
  // With --out-dir the output is named after the input, and "-" is no file name: it would give
  // "-.png".
  if (o.out_dir && std::count(o.inputs.begin(), o.inputs.end(), kStdio) > 0) {
    throw UsageError("standard input (-) needs -o OUT");
  }
  finish_shared_options(o.shared);
  // An output that is not set compares unequal to "-", so --out-dir passes this test without a
  // look at the terminal.
  if (o.output == kStdio && isatty(STDOUT_FILENO)) {
    throw UsageError("standard output is a terminal; redirect it or give -o FILE");
  }
  return o;
}

// Where each input's file goes: FILE for a single input, else FOLDER/<input name>.<ext>.
std::vector<std::string> per_input(const std::vector<std::string>& inputs,
                                   const std::string& target, const char* extension) {
  // Entry i belongs to input i. Clashes are not looked for here: several inputs imply --out-dir,
  // and output_paths, which runs first, has already refused inputs whose names differ only in
  // folder or extension.
  std::vector<std::string> paths;
  for (const auto& in : inputs) {
    // With inputs a/x.png and b/y.jpg, target "raw" and ".npy" this gives raw/x.npy and raw/y.npy.
    // With a/x.png alone, the target is the file itself and the extension is not used.
    paths.push_back(inputs.size() == 1
                        ? target
                        : (fs::path(target) / fs::path(in).filename().replace_extension(extension))
                              .string());
  }
  return paths;
}

// The output path of each input; refuses names that collide or would overwrite an input.
std::vector<std::string> output_paths(const RenderOptions& o) {
  // Runs before the cascade is loaded or anything is written, so a refusal leaves the disk as it
  // was.
  std::vector<std::string> outs;
  if (o.output) {
    outs.push_back(*o.output);
  } else {
    for (const auto& in : o.inputs)
      outs.push_back(
          (fs::path(*o.out_dir) / fs::path(in).filename().replace_extension(".png")).string());
  }
  std::error_code ec;
  std::set<fs::path> inputs, seen;
  // Canonical paths make different spellings of one file equal, such as x.png and a/../x.png. The
  // weak form also takes paths whose last parts do not exist yet, as outputs often do not.
  for (const auto& in : o.inputs)
    if (in != kStdio) inputs.insert(fs::weakly_canonical(in, ec));
  for (const auto& out : outs) {
    if (out == kStdio) continue;
    const fs::path canonical = fs::weakly_canonical(out, ec);
    if (inputs.count(canonical)) throw UsageError("writing " + out + " would overwrite an input");
    // insert reports false for a path already in the set: a/x.jpg and b/x.png with --out-dir out
    // both become out/x.png.
    if (!seen.insert(canonical).second) {
      throw UsageError("two inputs would both be written to " + out);
    }
  }
  return outs;
}

void create_folder(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so repeated runs can share one.
  fs::create_directories(dir, ec);
  if (ec) throw ToolError("cannot create " + dir + ": " + ec.message());
}

// The progress line, redrawn in place on a terminal.
class Progress {
 public:
  Progress(std::size_t total, bool shown) : total_(total), shown_(shown) {}

  // Called by each worker once per input, failed or not. The atomic increment gives every call its
  // own number, so exactly one call sees n equal to total_ and ends the line.
  void done_one() {
    const std::size_t n = ++done_;
    if (!shown_) return;
    progress_line("rendered " + std::to_string(n) + "/" + std::to_string(total_));
    if (n == total_) end_progress();
  }

 private:
  std::size_t total_;
  bool shown_;
  std::atomic<std::size_t> done_{0};
};

}  // namespace

// Everything the workers share is set up on the calling thread first: paths, cascades, painters
// and folders. An error in that part leaves by exception and ends the command, whereas an error in
// one input is reported by its worker and only changes the exit status.
int render_command(std::span<char* const> args) {
  const std::optional<RenderOptions> parsed = parse(args);
  if (!parsed) return 0;
  const RenderOptions& o = *parsed;
  const std::vector<std::string> outs = output_paths(o);
  const bool several = o.inputs.size() > 1;
  // An empty list means the option was not given; the workers test for that before they index it.
  const auto raws = o.shared.raw ? per_input(o.inputs, *o.shared.raw, ".npy")
                                 : std::vector<std::string>{};
  const auto jsons = o.shared.detections ? per_input(o.inputs, *o.shared.detections, ".json")
                                         : std::vector<std::string>{};
  const auto window_files =
      o.windows ? per_input(o.inputs, *o.windows, ".json") : std::vector<std::string>{};

  // With "-o -" the picture itself goes to standard output, so library messages move to standard
  // error to keep them out of the PNG bytes.
  route_library_output({o.shared.log, o.shared.quiet ? nullptr
                                      : o.output == kStdio ? stderr
                                                           : stdout});
  const Cascade cascade(o.cascade);
  const std::optional<Cascade> other =
      o.compare ? std::optional<Cascade>(std::in_place, *o.compare) : std::nullopt;
  // More workers than inputs would have nothing to do: 8 jobs and 3 inputs give 3 painters.
  const std::size_t workers = std::min<std::size_t>(o.shared.jobs, o.inputs.size());
  std::vector<Painter> painters;
  painters.reserve(workers);
  // The painters are given the cascades by reference and pointer. Both cascades are declared
  // earlier, so they are destroyed after the painters.
  for (std::size_t t = 0; t < workers; ++t)
    painters.emplace_back(cascade, other ? &*other : nullptr, o.shared.scan, o.difference);
  // Folders come after the cascades and painters, so a failure there leaves no empty folder
  // behind.
  if (o.out_dir) create_folder(*o.out_dir);
  // With a single input the option names a file, so no folder is made.
  if (several && o.shared.raw) create_folder(*o.shared.raw);
  if (several && o.shared.detections) create_folder(*o.shared.detections);
  if (several && o.windows) create_folder(*o.windows);

  Progress progress(o.inputs.size(), several && isatty(STDERR_FILENO));
  // The next input to take. next++ gives out each index once; with 2 workers and 3 inputs they
  // take 0 and 1, the first to finish takes 2, and both stop when they draw 3 and 4.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](Painter& painter) {
    for (std::size_t i; (i = next++) < o.inputs.size();) {
      // Errors are caught inside the loop so that the worker goes on to its next input, and
      // because an exception that leaves a thread's function ends the process.
      try {
        const Frame frame = read_image(o.inputs[i], {o.orientation});
        // The painter decides the width, twice the input's for a side-by-side comparison. Starting
        // the product with std::size_t avoids 32-bit overflow where that type is wider: 3 x 40000
        // x 40000 is 4.8 billion.
        const std::uint32_t out_width = painter.out_width(frame.width);
        Frame picture{out_width, frame.height,
                      std::vector<std::uint8_t>(std::size_t{3} * out_width * frame.height)};
        // scan returns a reason on failure and nothing on success. Throwing it here skips all of
        // this input's files.
        if (const auto reason =
                painter.scan(frame.rgb.data(), picture.rgb.data(), frame.width, frame.height)) {
          throw ToolError(display_name(o.inputs[i]) + ": not rendered: " + *reason);
        }
        write_image(outs[i], picture, {o.quality});
        Scanner& scanner = *painter.single;
        // The values belong to this painter's latest scan, so they must be saved before the worker
        // takes its next input.
        if (!raws.empty()) write_npy(raws[i], scanner.values(), frame.width, frame.height);
        if (painter.single && (!jsons.empty() || o.shared.scan.boxes)) {
          const std::vector<QuorvaneBox> boxes = scanner.grouped();
          if (!jsons.empty()) write_detections(jsons[i], boxes);
          if (boxes.empty() && !o.shared.quiet)
            error_line("quorvane: " + display_name(o.inputs[i]) + ": no detections; " +
                       nothing_found_note(scanner.smallest_window()));
        }
        if (!window_files.empty())
          write_windows(window_files[i], scanner.windows(o.shared.scan.near_misses.value_or(0)));
      } catch (const ToolError& e) {
        error_line(std::string("quorvane: ") + e.what());
        failed = true;
      } catch (const std::bad_alloc&) {
        error_line("quorvane: " + display_name(o.inputs[i]) + ": out of memory");
        failed = true;
      }
      // Outside the try block, so failed inputs count too and the progress line reaches its total.
      progress.done_one();
    }
  };
  {
    // Leaving this block joins the threads, so failed is read below only after all work is done.
    // The calling thread acts as worker 0, and std::ref is needed because a thread copies its
    // arguments.
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work, std::ref(painters[t]));
    work(painters[0]);
  }
  return failed ? kExitFailure : 0;
}

}  // namespace quorvane::tool
