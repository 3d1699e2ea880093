// quorvane stream: raw RGB24 frames on standard input, heatmap frames of the same size on
// standard output, in order, for ffmpeg pipes. Frames are scanned in batches of --jobs.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "heatmap_scanner.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

constexpr const char* kHelp =
    R"(Usage: quorvane stream --cascade FILE --size WxH [options] < frames > heatmaps

Reads raw RGB24 frames of WxH pixels (3 * W * H bytes each, rows from the top) from
standard input and writes each frame's heatmap, same size and layout, to standard output.
For example:

  ffmpeg -i in.mp4 -f rawvideo -pix_fmt rgb24 - |
    quorvane stream --cascade face.xml --size 640x480 |
    ffmpeg -f rawvideo -pix_fmt rgb24 -s 640x480 -i - out.mp4

  --cascade FILE         cascade XML in OpenCV's boosted Haar layout (required)
  --size WxH             frame size in pixels (required)
  --min-face-factor N    first window side is the frame height / N (default 4)
  --palette P            plasma, viridis, nipy_spectral or binary (default plasma)
  --overlay ALPHA        blend the heatmap over the frame, 0 to 1
  -j, --jobs N           frames scanned at once (default: the number of cores)
  --progress             frames per second on standard error
  --log                  the library's timing lines on standard error
  -h, --help             this text

A last frame shorter than 3 * W * H bytes is reported and ends the run with status 1.
Exit status: 0 all frames done, 1 failure, 2 wrong command line.
)";

struct StreamOptions {
  std::string cascade;
  std::optional<FrameSize> size;
  ScanSettings scan;
  unsigned jobs = 0;
  bool progress = false;
  bool log = false;
};

std::optional<StreamOptions> parse(std::span<char* const> args) {
  StreamOptions o;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      throw UsageError("unexpected argument " + std::string(name) +
                       "; frames come on standard input");
    } else if (name == "-h" || name == "--help") {
      std::fputs(kHelp, stdout);
      return std::nullopt;
    } else if (name == "--cascade") {
      o.cascade = arg.value();
    } else if (name == "--size") {
      o.size = parse_frame_size(name, arg.value());
    } else if (parse_shared_option(arg, name, o.scan, o.jobs, o.log)) {
      continue;
    } else if (name == "--progress") {
      arg.no_value();
      o.progress = true;
    } else {
      throw UsageError("unknown option " + std::string(name));
    }
  }
  if (o.cascade.empty()) throw UsageError("--cascade FILE is required");
  if (!o.size) throw UsageError("--size WxH is required");
  if (o.jobs == 0) o.jobs = default_jobs();
  return o;
}

class FrameRate {
 public:
  explicit FrameRate(bool shown) : shown_(shown), terminal_(isatty(STDERR_FILENO)) {}

  void add(std::size_t frames) {
    frames_ += frames;
    if (!shown_) return;
    const auto now = Clock::now();
    // A terminal gets a line redrawn in place; a log file one line a second.
    if (now - last_ < std::chrono::milliseconds(terminal_ ? 250 : 1000)) return;
    last_ = now;
    std::fprintf(stderr, terminal_ ? "\r%zu frames, %.1f frames/s" : "%zu frames, %.1f frames/s\n",
                 frames_, rate(now));
  }

  void finish() {
    if (!shown_) return;
    const auto now = Clock::now();
    std::fprintf(stderr, "%s%zu frames in %.2f s, %.1f frames/s\n", terminal_ ? "\r\033[K" : "",
                 frames_, seconds(now), rate(now));
  }

 private:
  using Clock = std::chrono::steady_clock;
  double seconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }
  double rate(Clock::time_point now) const {
    const double s = seconds(now);
    return s > 0 ? static_cast<double>(frames_) / s : 0.0;
  }

  bool shown_;
  bool terminal_;
  std::size_t frames_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

}  // namespace

int stream_command(std::span<char* const> args) {
  const std::optional<StreamOptions> parsed = parse(args);
  if (!parsed) return 0;
  const StreamOptions& o = *parsed;
  const std::uint32_t w = o.size->width;
  const std::uint32_t h = o.size->height;
  const std::size_t frame_bytes = std::size_t{3} * w * h;

  if (o.log) log_to_stderr();
  const HeatmapScanner scanner(o.cascade, o.scan, LoadMessages::ToStderr);

  std::vector<std::vector<std::uint8_t>> in(o.jobs, std::vector<std::uint8_t>(frame_bytes));
  std::vector<std::vector<std::uint8_t>> out(o.jobs, std::vector<std::uint8_t>(frame_bytes));
  std::vector<char> ok(o.jobs);
  FrameRate rate(o.progress);
  std::size_t whole_frames = 0;
  for (;;) {
    std::size_t batch = 0;
    std::size_t partial = 0;
    while (batch < o.jobs) {
      const std::size_t n = std::fread(in[batch].data(), 1, frame_bytes, stdin);
      if (n == frame_bytes) {
        ++batch;
        continue;
      }
      if (std::ferror(stdin)) {
        throw ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
      }
      partial = n;
      break;
    }
    {
      const auto scan_one = [&](std::size_t i) {
        ok[i] = scanner.scan(in[i].data(), out[i].data(), w, h);
      };
      std::vector<std::jthread> pool;
      for (std::size_t i = 1; i < batch; ++i) pool.emplace_back(scan_one, i);
      if (batch > 0) scan_one(0);
    }
    for (std::size_t i = 0; i < batch; ++i) {
      if (!ok[i]) {
        throw ToolError("frame " + std::to_string(whole_frames + 1) + " not scanned", kExitFailure);
      }
      if (std::fwrite(out[i].data(), 1, frame_bytes, stdout) != frame_bytes ||
          std::fflush(stdout) != 0) {
        throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
      }
      ++whole_frames;
    }
    rate.add(batch);
    if (partial > 0) {
      rate.finish();
      throw ToolError("the last frame is truncated: " + std::to_string(partial) + " of " +
                      std::to_string(frame_bytes) + " bytes after " + std::to_string(whole_frames) +
                      " whole frames of " + std::to_string(w) + "x" + std::to_string(h));
    }
    if (batch < o.jobs) break;
  }
  rate.finish();
  return 0;
}

}  // namespace quorvane::tool
