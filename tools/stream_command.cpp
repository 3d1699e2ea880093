// quorvane stream: raw RGB24 frames on standard input, pictures of the same size on standard
// output, in order, for ffmpeg pipes. Frames are scanned in batches of --jobs, each worker
// with its own scan context.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "heatmap_scanner.h"
#include "raw_output.h"
#include "tool_console.h"
#include "tool_error.h"

namespace quorvane::tool {
namespace {

// Ends with a line feed because the shared options' text is printed directly after it.
constexpr const char* kHelpHead =
    R"(Usage: quorvane stream --cascade FILE --size WxH [options] < frames > pictures

Reads raw RGB24 frames of WxH pixels (3 * W * H bytes each, rows from the top) from
standard input and writes each frame's picture, same size and layout, to standard output.
For example:

  set -o pipefail
  ffmpeg -i in.mp4 -f rawvideo -pix_fmt rgb24 - |
    quorvane stream --cascade face.xml --size 640x480 |
    ffmpeg -f rawvideo -pix_fmt rgb24 -s 640x480 -i - out.mp4

  --cascade FILE         cascade XML in OpenCV's boosted Haar layout (required)
  --size WxH             frame size in pixels (required)
  --compare OTHER        also scan with the cascade OTHER and write each frame's two
                         pictures side by side, 2W x H, in one colour range per frame
                         (as render --compare); heat view only
  --difference           with --compare: W x H frames of the first drawing minus the
                         second through a diverging palette, zero in its middle
)";

constexpr const char* kHelpTail =
    R"(  --progress             frames per second on standard error
  -h, --help             this text

--raw FILE gets one .npy array of frames x H x W; --detections FILE one JSON list with
the list of each frame's detections. Standard output must not be a terminal. A frame size
and --min-face-factor that can never be scanned are refused before any frame is read, and
so is a file as standard input whose size is not a whole number of frames. A frame the
library fails, or a last frame shorter than 3 * W * H bytes, is reported once and ends the
run with status 1; the frames before it are written. Empty input is reported in one line.
Exit status: 0 all frames done, 1 failure, 2 wrong command line.
)";

// size has no default: it stays unset until --size is read, and parse refuses to return without
// it, so stream_command can dereference it.
struct StreamOptions {
  std::string cascade;
  std::optional<FrameSize> size;
  SharedOptions shared;
  std::optional<std::string> compare;
  bool difference = false;
  bool progress = false;
};

// Returns nothing only after printing the help; a wrong command line throws UsageError. No frame
// is read here, so all refusals come before standard input is touched.
std::optional<StreamOptions> parse(std::span<char* const> args) {
  StreamOptions o;
  ArgCursor arg(args);
  while (arg.next()) {
    const std::string_view name = arg.name();
    if (!arg.is_option()) {
      throw UsageError("unexpected argument " + std::string(name) +
                       "; frames come on standard input");
    } else if (name == "-h" || name == "--help") {
      std::fputs(kHelpHead, stdout);
      std::fputs(kSharedHelp, stdout);
      std::fputs(kHelpTail, stdout);
      return std::nullopt;
    } else if (name == "--cascade") {
      o.cascade = arg.value();
    } else if (name == "--size") {
      o.size = parse_frame_size(name, arg.value());
    } else if (name == "--compare") {
      o.compare = std::string(arg.value());
    } else if (name == "--difference") {
      arg.no_value();
      o.difference = true;
    } else if (parse_shared_option(arg, name, o.shared)) {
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
  check_compare_options(o.compare.has_value(), o.difference, o.shared);
  finish_shared_options(o.shared);
  // Comes after finish_shared_options so that it judges the completed scan options. It returns the
  // reason a size cannot be scanned, or nothing when it can.
  if (const auto why = impossible_size(o.size->width, o.size->height, o.shared.scan)) {
    throw UsageError("--size " + std::to_string(o.size->width) + "x" +
                     std::to_string(o.size->height) + " cannot be scanned: " + *why);
  }
  if (isatty(STDOUT_FILENO)) {
    throw UsageError("standard output is a terminal; send the frames to a pipe or a file");
  }
  return o;
}

// Reports the average since construction, not the speed of the latest batch. Only the thread that
// reads and writes the frames calls it, so the counters need no locking.
class FrameRate {
 public:
  explicit FrameRate(bool shown) : shown_(shown), terminal_(isatty(STDERR_FILENO)) {}

  void add(std::size_t frames) {
    frames_ += frames;
    if (!shown_) return;
    const auto now = Clock::now();
    // A terminal gets a line redrawn in place; a log file one line a second.
    if (now - last_ < std::chrono::milliseconds(terminal_ ? 250 : 1000)) return;
    // Moves only when a line is printed. With batches every 100 ms on a terminal, lines appear at
    // about 300, 600 and 900 ms, the first batch ends at least 250 ms after the line before.
    last_ = now;
    const std::string text = rate_text(now);
    if (terminal_) {
      progress_line(text);
    } else {
      error_line(text);
    }
  }

  // Ignores the interval between lines, so even a run too short for a progress line gets its
  // totals.
  void finish() {
    if (!shown_) return;
    const auto now = Clock::now();
    char buf[128];
    std::snprintf(buf, sizeof buf, "%zu frames in %.2f s, %.1f frames/s", frames_, seconds(now),
                  rate(now));
    error_line(buf);
  }

 private:
  using Clock = std::chrono::steady_clock;
  double seconds(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }
  double rate(Clock::time_point now) const {
    const double s = seconds(now);
    // Guards the division when the clock has not moved yet; 90 frames in 3 s give 30.0.
    return s > 0 ? static_cast<double>(frames_) / s : 0.0;
  }
  std::string rate_text(Clock::time_point now) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%zu frames, %.1f frames/s", frames_, rate(now));
    return buf;
  }

  bool shown_;
  bool terminal_;
  std::size_t frames_ = 0;
  // Timing starts when the object is built, which stream_command does after loading the cascades,
  // so loading does not lower the rate. last_ is initialised from this member and must stay
  // declared after it.
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

}  // namespace

// Each turn of the main loop reads up to jobs frames, scans them in parallel and writes the
// results in input order. Slot i of a batch uses its own painter, buffers and failure entry, so
// the scans share no output. Failures close the raw files before they throw.
int stream_command(std::span<char* const> args) {
  const std::optional<StreamOptions> parsed = parse(args);
  if (!parsed) return 0;
  const StreamOptions& o = *parsed;
  const std::uint32_t w = o.size->width;
  const std::uint32_t h = o.size->height;
  // For 640x480 this is 921600 bytes. Starting with std::size_t keeps the product out of 32-bit
  // arithmetic where that type is wider.
  const std::size_t frame_bytes = std::size_t{3} * w * h;
  const unsigned jobs = o.shared.jobs;

  // Standard output carries only frame bytes, so library messages must go to standard error.
  route_library_output({o.shared.log, o.shared.quiet ? nullptr : stderr});
  const Cascade cascade(o.cascade);
  const std::optional<Cascade> other =
      o.compare ? std::optional<Cascade>(std::in_place, *o.compare) : std::nullopt;
  // One painter per job rather than per frame: slot i reuses painters[i] in every batch. They
  // refer to the cascades above, which therefore have to outlive them.
  std::vector<Painter> painters;
  painters.reserve(jobs);
  for (unsigned t = 0; t < jobs; ++t)
    painters.emplace_back(cascade, other ? &*other : nullptr, o.shared.scan, o.difference);
  // The picture can be wider than the frame: a side-by-side comparison at 640x480 gives 1280x480,
  // or 1843200 bytes.
  const std::size_t out_bytes = std::size_t{3} * painters[0].out_width(w) * h;
  std::optional<NpyFrames> raw;
  // Opened before any frame is read, with a header for zero frames, so empty input still leaves a
  // readable array of shape (0, h, w).
  if (o.shared.raw) raw.emplace(*o.shared.raw, w, h);
  std::optional<DetectionFrames> detections;
  if (o.shared.detections) detections.emplace(*o.shared.detections);
  // The raw files stay valid for the frames written, also when the run ends in a failure.
  const auto finish_files = [&] {
    if (raw) raw->finish();
    if (detections) detections->finish();
  };

  // A file (not a pipe) whose size is no whole number of frames was decoded at another size.
  const std::string size_text = std::to_string(w) + "x" + std::to_string(h);
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    // Standard input may already have been partly read by another process that shares it, so only
    // the bytes from the current offset on are counted.
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    // For a file of 1000 bytes, offset 400 leaves 600, an offset of 1000 or more leaves 0, and
    // offset 0 or a failed lseek (-1) counts all 1000. With 0 left the check below passes and the
    // run ends as empty input.
    const auto left = static_cast<std::uint64_t>(at > 0 && at < st.st_size ? st.st_size - at
                                                  : at > 0 ? 0 : st.st_size);
    if (left % frame_bytes != 0) {
      finish_files();
      throw ToolError("standard input is a file of " + std::to_string(left) +
                      " bytes, not a whole number of " + size_text + " frames (" +
                      std::to_string(frame_bytes) + " bytes each): is --size the video's size?");
    }
  }

  // The buffers are allocated once and reused by every batch, so memory grows with jobs and frame
  // size but not with the length of the stream.
  std::vector<std::vector<std::uint8_t>> in(jobs, std::vector<std::uint8_t>(frame_bytes));
  std::vector<std::vector<std::uint8_t>> out(jobs, std::vector<std::uint8_t>(out_bytes));
  std::vector<std::optional<std::string>> failure(jobs);
  FrameRate rate(o.progress);
  std::size_t whole_frames = 0;
  const bool looks_for_boxes = o.shared.detections || o.shared.scan.boxes;
  bool found_any = false;
  for (;;) {
    std::size_t batch = 0;
    std::size_t partial = 0;
    while (batch < jobs) {
      // fread keeps reading until the frame is full, so short deliveries from a pipe are joined. A
      // smaller count therefore means end of input or an error, which ferror tells apart.
      const std::size_t n = std::fread(in[batch].data(), 1, frame_bytes, stdin);
      if (n == frame_bytes) {
        ++batch;
        continue;
      }
      if (std::ferror(stdin)) {
        finish_files();
        throw ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
      }
      // Only noted here and reported after the batch, so that the whole frames read before the cut
      // are still scanned and written. It is 0 when the input ends on a frame boundary.
      partial = n;
      break;
    }
    {
      const auto scan_one = [&](std::size_t i) {
        failure[i] = painters[i].scan(in[i].data(), out[i].data(), w, h);
      };
      std::vector<std::jthread> pool;
      // Frame 0 runs on this thread, so a batch of one starts no thread. The end of the block
      // joins the pool, and only then are failures and pictures read.
      for (std::size_t i = 1; i < batch; ++i) pool.emplace_back(scan_one, i);
      if (batch > 0) scan_one(0);
    }
    for (std::size_t i = 0; i < batch; ++i) {
      // Frames before the failed one are already written; later ones of the batch are dropped even
      // if their scans succeeded. The message counts from 1, hence whole_frames + 1.
      if (failure[i]) {
        finish_files();
        throw ToolError("frame " + std::to_string(whole_frames + 1) + ": not scanned: " +
                        *failure[i]);
      }
      // Flushing each frame hands it to the next program in the pipe at once and brings a write
      // error up here, at the frame it concerns.
      if (std::fwrite(out[i].data(), 1, out_bytes, stdout) != out_bytes ||
          std::fflush(stdout) != 0) {
        finish_files();
        throw ToolError(std::string("cannot write standard output: ") + std::strerror(errno));
      }
      // Slot i's painter still holds frame i's drawing; the next batch overwrites it.
      if (raw) raw->append(painters[i].single->values());
      if (looks_for_boxes && painters[i].single) {
        const std::vector<QuorvaneBox> boxes = painters[i].single->grouped();
        found_any = found_any || !boxes.empty();
        if (detections) detections->append(boxes);
      }
      ++whole_frames;
    }
    rate.add(batch);
    if (partial > 0) {
      rate.finish();
      finish_files();
      throw ToolError("the last frame is truncated: " + std::to_string(partial) + " of " +
                      std::to_string(frame_bytes) + " bytes after " + std::to_string(whole_frames) +
                      " whole frames of " + size_text + ": is --size the video's size?");
    }
    // A batch that is not full means the input has ended. With 4 jobs, 10 frames come as 4, 4 and
    // 2; 8 frames come as 4, 4 and an empty batch that ends the loop.
    if (batch < jobs) break;
  }
  rate.finish();
  finish_files();
  // Empty input is reported but is no failure: the status stays 0.
  if (whole_frames == 0) error_line("quorvane: no frames were read: standard input was empty");
  else if (looks_for_boxes && !found_any && !o.shared.quiet && painters[0].single)
    error_line("quorvane: no detections in " + std::to_string(whole_frames) + " frames; " +
               nothing_found_note(painters[0].single->smallest_window()));
  return 0;
}

}  // namespace quorvane::tool
