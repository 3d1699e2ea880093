// quorvane render: image files in, heatmap PNGs out, many files in parallel over one
// classifier (the library allows concurrent scans with one handle).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "heatmap_scanner.h"
#include "image_codec.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelp =
    R"(Usage: quorvane render --cascade FILE [options] INPUT... (-o OUT | --out-dir DIR)

Renders where the cascade's weak classifiers fire in each PNG or JPEG INPUT as a PNG
heatmap of the input's size.

  --cascade FILE         cascade XML in OpenCV's boosted Haar layout (required)
  -o, --output OUT       the PNG to write; only with a single INPUT
  --out-dir DIR          write DIR/<input name>.png for each INPUT; DIR is created
  --min-face-factor N    first window side is the image height / N; larger finds
                         smaller objects and takes longer (default 4)
  --palette P            plasma, viridis, nipy_spectral or binary (default plasma)
  --overlay ALPHA        blend the heatmap over the image: per byte
                         round(ALPHA * heat + (1 - ALPHA) * image), 0 to 1
  -j, --jobs N           inputs rendered at once (default: the number of cores)
  --log                  the library's timing lines on standard error
  -h, --help             this text

A progress line goes to standard error when it is a terminal and several inputs are
given. An input that fails is reported and skipped; the exit status is then 1.
Exit status: 0 done, 1 some input or the cascade failed, 2 wrong command line.
)";

struct RenderOptions {
  std::string cascade;
  std::optional<std::string> output;
  std::optional<std::string> out_dir;
  ScanSettings scan;
  unsigned jobs = 0;
  bool log = false;
  std::vector<std::string> inputs;
};

std::optional<RenderOptions> parse(std::span<char* const> args) {
  RenderOptions o;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      o.inputs.emplace_back(name);
    } else if (name == "-h" || name == "--help") {
      std::fputs(kHelp, stdout);
      return std::nullopt;
    } else if (name == "--cascade") {
      o.cascade = arg.value();
    } else if (name == "-o" || name == "--output") {
      o.output = std::string(arg.value());
    } else if (name == "--out-dir") {
      o.out_dir = std::string(arg.value());
    } else if (parse_shared_option(arg, name, o.scan, o.jobs, o.log)) {
      continue;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (o.cascade.empty()) throw UsageError("--cascade FILE is required");
  if (o.inputs.empty()) throw UsageError("no INPUT image given");
  if (o.output.has_value() == o.out_dir.has_value()) {
    throw UsageError("give either -o OUT or --out-dir DIR");
  }
  if (o.output && o.inputs.size() > 1) {
    throw UsageError("-o takes a single INPUT; use --out-dir DIR for several");
  }
  if (o.jobs == 0) o.jobs = default_jobs();
  return o;
}

// The output path of each input; refuses names that collide or would overwrite an input.
std::vector<std::string> output_paths(const RenderOptions& o) {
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
  for (const auto& in : o.inputs) inputs.insert(fs::weakly_canonical(in, ec));
  for (const auto& out : outs) {
    const fs::path canonical = fs::weakly_canonical(out, ec);
    if (inputs.count(canonical)) throw UsageError("writing " + out + " would overwrite an input");
    if (!seen.insert(canonical).second) {
      throw UsageError("two inputs would both be written to " + out);
    }
  }
  return outs;
}

// The progress line, redrawn in place on a terminal.
class Progress {
 public:
  Progress(std::size_t total, bool shown) : total_(total), shown_(shown) {}

  void done_one() {
    const std::size_t n = ++done_;
    if (!shown_) return;
    const std::lock_guard lock(mutex_);
    std::fprintf(stderr, "\rrendered %zu/%zu", n, total_);
    if (n == total_) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  // Prints one line of its own, clearing the progress line first.
  void report(const std::string& line) {
    const std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%squorvane: %s\n", shown_ ? "\r\033[K" : "", line.c_str());
  }

 private:
  std::size_t total_;
  bool shown_;
  std::atomic<std::size_t> done_{0};
  std::mutex mutex_;
};

}  // namespace

int render_command(std::span<char* const> args) {
  const std::optional<RenderOptions> parsed = parse(args);
  if (!parsed) return 0;
  const RenderOptions& o = *parsed;
  const std::vector<std::string> outs = output_paths(o);
  if (o.log) log_to_stderr();
  const HeatmapScanner scanner(o.cascade, o.scan, LoadMessages::ToStdout);
  if (o.out_dir) {
    std::error_code ec;
    fs::create_directories(*o.out_dir, ec);
    if (ec) throw ToolError("cannot create " + *o.out_dir + ": " + ec.message());
  }

  Progress progress(o.inputs.size(), o.inputs.size() > 1 && isatty(STDERR_FILENO));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < o.inputs.size();) {
      try {
        Frame frame = read_image(o.inputs[i]);
        Frame heat{frame.width, frame.height, std::vector<std::uint8_t>(frame.rgb.size())};
        if (!scanner.scan(frame.rgb.data(), heat.rgb.data(), frame.width, frame.height)) {
          throw ToolError(o.inputs[i] + ": not rendered");
        }
        write_png(outs[i], heat);
      } catch (const ToolError& e) {
        progress.report(e.what());
        failed = true;
      } catch (const std::bad_alloc&) {
        progress.report(o.inputs[i] + ": out of memory");
        failed = true;
      }
      progress.done_one();
    }
  };
  const std::size_t threads = std::min<std::size_t>(o.jobs, o.inputs.size());
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  return failed ? kExitFailure : 0;
}

}  // namespace quorvane::tool
