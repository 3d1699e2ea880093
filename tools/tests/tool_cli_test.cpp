// Runs the quorvane binary as a user would and checks what comes out: exit statuses, the
// error line, and output bytes against the library called directly.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <spng.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "support/peers.h"

// Tests generate deterministic pictures in memory, write them as PNG, JPEG or raw frames into a
// temporary folder, start the tool as a child process and read back what it left there. The
// fixture owns that folder and offers two ways to start the tool: with files or a pipe as its
// streams, or on a pseudo-terminal. Expected pictures come from the same pixels passed through the
// library inside the test process, by one helper for the plain scan call and another for a context
// with options. The runs of one test share the folder and its file names, so results are copied
// into memory after a run, and stale outputs are removed where their absence matters. The
// declaration here gives the child this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// SetUp looks for this file and skips the test when it is absent. The fixture's own Reference is
// constructed earlier, so classifier_new is given this path before that check.
const std::string kCascade =
    std::string(QUORVANE_OPENCV_CASCADES) + "/haarcascades/haarcascade_frontalface_default.xml";
// Folder of the checked-in pictures, used by the tests that need real photographs rather than
// generated frames.
const std::string kData = QUORVANE_TEST_DATA_DIR;

// What one child process left behind. On a terminal the two output streams cannot be told apart,
// so there `out` holds both and `err` stays empty.
struct ToolRun {
  // Stays -1 when the process could not be started; otherwise the exit status, or 128 plus the
  // signal number.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary so picture bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error, so a test comparing two files must first check that one of them has
// content.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. A size of 0 still creates the file, which run() relies on: a
// tool started without input then reads an empty file.
void spill(const fs::path& p, const void* data, std::size_t size) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A frame with enough structure for the cascade to respond: gradients plus bright and dark
// blocks placed by `seed`.
Bytes make_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // The product is computed in 32 bits, which is ample for the frames of at most a hundred pixels
  // a side made here.
  Bytes px(3u * w * h);
  // Unsigned arithmetic wraps by definition, so a seed gives the same frame on every run and
  // platform, and different seeds start the sequence at different points.
  std::uint32_t s = seed * 2654435761u + 1;
  // The low bits of a generator of this kind repeat after very few steps, the lowest simply
  // alternating, so the bottom eight are shifted out before use.
  const auto rnd = [&] { return (s = s * 1664525u + 1013904223u) >> 8; };
  // The background is a gradient that wraps at 256. In a 48 x 36 frame the last pixel's third
  // channel is 47*255/48 + 35*97/36 + 2*40 = 249 + 94 + 80 = 423, and 423 & 255 = 167.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c)
        px[3 * (y * w + x) + c] =
            static_cast<std::uint8_t>((x * 255 / w + y * 97 / h + c * 40) & 255);
  // Six blocks go over the gradient, and a later one covers an earlier one where they meet.
  for (int b = 0; b < 6; ++b) {
    // The four draws happen in the order written, which keeps the picture reproducible. Sides run
    // from 2 to a third of the frame plus 1: for w = 48 that is 2 to 17. Both w and h must be at
    // least 3, or the remainder would divide by zero.
    const std::uint32_t bx = rnd() % w, by = rnd() % h, bw = 2 + rnd() % (w / 3),
                        bh = 2 + rnd() % (h / 3);
    const auto v = static_cast<std::uint8_t>(rnd() & 1 ? 250 : 5);
    // A block may start close to the right or bottom edge, so its end is cut to the frame to keep
    // the writes inside the buffer.
    for (std::uint32_t y = by; y < std::min(h, by + bh); ++y)
      for (std::uint32_t x = bx; x < std::min(w, bx + bw); ++x)
        for (std::uint32_t c = 0; c < 3; ++c) px[3 * (y * w + x) + c] = v;
  }
  return px;
}

// Expects tightly packed RGB of exactly 3 * w * h bytes. The function returns void because the
// ASSERT macros leave by a plain return; a failure here ends the helper, not the calling test.
void write_png_file(const fs::path& p, std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Must be set before encoding: it makes libspng collect the file in its own memory, where
  // spng_get_png_buffer can fetch it.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG says the samples already have the layout the header describes, and the finalize
  // flag writes the end of the file, without which the PNG would be incomplete.
  ASSERT_EQ(spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t len = 0;
  int err = 0;
  void* png = spng_get_png_buffer(ctx, &len, &err);
  ASSERT_NE(png, nullptr);
  spill(p, png, len);
  // Once fetched, the buffer belongs to the caller, and freeing the context does not release it.
  free(png);
  spng_ctx_free(ctx);
}

// Lossy, so a test that needs exact pixels has to compare with decode_jpeg of the result and not
// with the frame that went in.
Bytes encode_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
  tjhandle tj = tjInitCompress();
  // A null pointer with size 0 asks TurboJPEG to allocate the output; such memory goes back
  // through tjFree, not free.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A row pitch of 0 means tightly packed rows. The check is EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  EXPECT_EQ(tjCompress2(tj, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB,
                        &jpeg, &size, TJSAMP_444, 90, 0),
            0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// The caller supplies the dimensions, which must be those the JPEG was made with, since the buffer
// is sized from them rather than from the file's header.
Bytes decode_jpeg(const Bytes& jpeg, std::uint32_t w, std::uint32_t h) {
  tjhandle tj = tjInitDecompress();
  Bytes rgb(3u * w * h);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), static_cast<int>(w), 0,
                          static_cast<int>(h), TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  return rgb;
}

// A decoded picture as packed RGB. Empty `rgb` marks a file that could not be read.
struct Png {
  std::uint32_t w = 0, h = 0;
  Bytes rgb;
};

Png read_png(const fs::path& p) {
  Png png;
  // The reader hands over a malloc'ed buffer or null. On null nothing is copied, so comparisons
  // with a real picture fail by size, and free accepts the null.
  std::uint8_t* px = read_png_rgb(p.c_str(), &png.w, &png.h);
  if (px) png.rgb.assign(px, px + 3u * png.w * png.h);
  free(px);
  return png;
}

// The library's own answer for a frame.
class Reference {
 public:
  // Loads the cascade once; later scans reuse it with whatever palette and factor they are given.
  Reference() { classifier_ = classifier_new(kCascade.c_str()); }
  ~Reference() { quorvane_classifier_free(classifier_); }

  // The defaults correspond to a tool run without --palette and --min-face-factor, which is how
  // the JPEG and overlay tests use them.
  Bytes scan(const Bytes& frame, std::uint32_t w, std::uint32_t h, int palette = 3,
             std::size_t factor = 4) const {
    Bytes out(frame.size());
    quorvane_scan_image_palette(classifier_, w, h, frame.data(), out.data(), out.size(), factor,
                                false, palette);
    // Success is judged by the library's error text being null after the call, not by a return
    // value. A failed scan therefore reports its reason here and the test carries on with the
    // buffer as it is.
    EXPECT_EQ(quorvane_last_error(), nullptr) << quorvane_last_error();
    return out;
  }

 private:
  // Owned by this object from constructor to destructor; the fixture keeps its single Reference in
  // place for the whole test.
  HaarClassifier* classifier_ = nullptr;
};

// A final line feed adds no extra entry, and text without one still counts as a line: "a\nb" and
// "a\nb\n" both give two entries, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// A JPEG of CMYK samples (stored inverted, 255 = no ink, as Adobe's applications write them);
// TurboJPEG keeps them as YCCK.
Bytes encode_cmyk_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& cmyk) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Quality 100 with no chroma subsampling keeps the coding loss small, so a test can compare the
  // tool's converted colours with the expected ones under a narrow tolerance.
  EXPECT_EQ(tjCompress2(tj, cmyk.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_CMYK,
                        &jpeg, &size, TJSAMP_444, 100, 0),
            0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// `jpeg` with an EXIF segment whose first directory gives `orientation`, right after SOI.
Bytes with_exif_orientation(const Bytes& jpeg, std::uint8_t orientation) {
  const std::uint8_t app1[] = {0xff, 0xe1, 0x00, 34,   'E',  'x',  'i',  'f',  0,    0,
                               'M',  'M',  0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
                               0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, orientation,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The segment is inserted rather than written over anything, so the result is longer than the
  // input by exactly its size.
  Bytes out(jpeg.size() + sizeof app1);
  // The first two bytes stay in front, the segment follows, and the rest of the file closes up
  // behind it. `jpeg` must hold at least those two bytes, because the last copy's length is size -
  // 2 in unsigned arithmetic.
  std::memcpy(out.data(), jpeg.data(), 2);
  std::memcpy(out.data() + 2, app1, sizeof app1);
  std::memcpy(out.data() + 2 + sizeof app1, jpeg.data() + 2, jpeg.size() - 2);
  return out;
}

// The picture of `rgb` (w x h) turned a quarter clockwise.
Bytes quarter_clockwise(const Bytes& rgb, std::uint32_t w, std::uint32_t h) {
  // The byte count is the same, but the result is h pixels wide and w high, so callers have to
  // swap the dimensions when they compare.
  Bytes out(rgb.size());
  // The turned top-left pixel is the stored bottom-left one: x = 0, y = 0 reads row h - 1, column
  // 0. Moving right in the result climbs the stored column, and moving down steps to the next
  // stored column.
  for (std::uint32_t y = 0; y < w; ++y)      // rows of the turned picture
    for (std::uint32_t x = 0; x < h; ++x)    // its columns
      for (int c = 0; c < 3; ++c) out[3 * (y * h + x) + c] = rgb[3 * ((h - 1 - x) * w + y) + c];
  return out;
}

// Largest difference between two equally long byte strings.
int max_difference(const Bytes& a, const Bytes& b) {
  // Only the common length is compared, and two empty inputs give 0, so a caller has to check the
  // sizes first or a missing picture would look like a perfect match.
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    d = std::max(d, std::abs(int{a[i]} - int{b[i]}));
  return d;
}

// The PNG reader takes a path, so bytes captured from standard output go through a scratch file,
// which is overwritten.
Png decode_png_bytes(const std::string& bytes, const fs::path& scratch) {
  spill(scratch, bytes.data(), bytes.size());
  return read_png(scratch);
}

// Gives a test its own folder, the two ways to start the tool, and a loaded library reference.
// Files named stdin, stdout and stderr in the folder belong to run(), so fixtures must use other
// names.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCascade)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    std::string tmpl = (fs::temp_directory_path() / "quorvane_tool_XXXXXX").string();
    // mkdtemp creates the folder and replaces the six X's inside the string itself, which is why
    // it gets writable storage and dir_ is taken from the string only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed. An empty dir_ means no folder
    // was created, so there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the tool with `args`, `input` as standard input (a file, or with `piped` a pipe, as
  // from ffmpeg), and collects what it printed.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "",
              bool piped = false) const {
    // Output goes to files rather than pipes, so the tool can print any amount while this process
    // is still busy feeding its input. A second run overwrites the three files, which is why they
    // are read into the result before returning.
    const fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    spill(in, input.data(), input.size());
    int pipe_fds[2] = {-1, -1};
    if (piped) {
      std::signal(SIGPIPE, SIG_IGN);  // the tool may stop reading early
      // A default ToolRun carries status -1, which matches no status the tests expect.
      if (pipe(pipe_fds) != 0) return {};
    }
    std::vector<std::string> all{QUORVANE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of `all`, so that vector must not change from here until
    // the process has been started. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped) {
      // The order counts: the read end first becomes descriptor 0, then both original descriptors
      // are closed. If the child kept the write end, its standard input would never reach end of
      // file and it would wait for itself.
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
      posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
      posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    }
    // Truncating matters because runs reuse the names: a shorter output would otherwise keep the
    // tail of the previous one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ToolRun r;
    // The path in argv[0] is used as given, with no search through PATH. The call returns an error
    // number, 0 meaning that a child exists and must be waited for.
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    if (piped) {
      // With the parent's copy of the read end closed, the child is the only reader, so a write
      // fails once the child is gone instead of blocking on a full pipe.
      close(pipe_fds[0]);
      // A pipe may take only part of the data per call, so `at` moves on by what was accepted. If
      // the process did not start, nothing is written.
      for (std::size_t at = 0; spawned == 0 && at < input.size();) {
        const ssize_t n = write(pipe_fds[1], input.data() + at, input.size() - at);
        // With SIGPIPE ignored, a reader that has gone shows up as a failed write. Feeding just
        // ends, and the exit status and output are still collected.
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // This close is the end of file the tool waits for, so it has to come before waitpid; the
      // other way round, both processes would wait for each other.
      close(pipe_fds[1]);
    }
    if (spawned == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // Follows the shell's convention for a killed process: signal 11 gives 139, which no test
      // mistakes for the tool's own 0, 1 or 2.
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read only after the child has ended, when its output is complete.
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }


  // Runs the tool with a terminal as its standard input, output and error; returns what
  // the terminal showed (line feeds come as CR LF) and the exit status.
  ToolRun run_on_terminal(const std::vector<std::string>& args) const {
    std::vector<std::string> all{QUORVANE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // Built before the fork, so that the child has nothing left to do but exec.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    // In the child, forkpty has already made the new terminal the standard input, output and
    // error. _exit leaves without running this test program's exit handlers or flushing its
    // buffers a second time if the exec fails.
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) return r;
    char buf[4096];
    // The terminal is drained before waiting for the child, because a tool blocked on a full
    // terminal buffer would never exit.
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has closed the terminal
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // A generated PNG fixture of w x h pixels.
  std::string png_fixture(const std::string& name, std::uint32_t w, std::uint32_t h,
                          std::uint32_t seed) const {
    // `name` may contain a folder, as in "a/x.png", but that folder has to exist already.
    const fs::path p = dir_ / name;
    write_png_file(p, w, h, make_frame(w, h, seed));
    return p.string();
  }

  // Empty until SetUp has created the folder, which TearDown uses to decide whether anything needs
  // removing.
  fs::path dir_;
  // Loads the cascade anew for each test, since GoogleTest builds a fresh fixture object per test.
  Reference reference_;
};

// Status 1 stands for a failure met while working and status 2 for a command line that cannot be
// right. Either way the user should get a single line that names the file or option concerned.
TEST_F(ToolTest, FailuresExitWithOneLineNamingTheProblem) {
  const std::string small = png_fixture("small.png", 48, 36, 1);
  // With the default factor of 4 the first window would be 16 / 4 = 4 pixels, under the minimum of
  // 5, so this is a valid PNG that still cannot be rendered.
  const std::string tiny = png_fixture("tiny.png", 16, 16, 2);
  const std::string png_bytes = slurp(small);
  const std::string cut_png = (dir_ / "cut.png").string();
  // Half of a valid file: the format is recognised by its beginning, and the failure comes while
  // decoding.
  spill(cut_png, png_bytes.data(), png_bytes.size() / 2);
  const Bytes jpeg = encode_jpeg(48, 36, make_frame(48, 36, 3));
  const std::string cut_jpeg = (dir_ / "cut.jpg").string();
  spill(cut_jpeg, jpeg.data(), jpeg.size() / 2);
  const std::string text = (dir_ / "notes.png").string();
  // Text under a .png name, so the message expected below shows that the content and not the
  // extension is judged. The length 14 counts the line feed.
  spill(text, "not a picture\n", 14);
  // Two folders let two different inputs share the file name x.png, which would collide in one
  // --out-dir.
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  const std::string twin_a = png_fixture("a/x.png", 48, 36, 4);
  const std::string twin_b = png_fixture("b/x.png", 48, 36, 5);
  const std::string out = (dir_ / "out.png").string();
  const std::string missing = (dir_ / "no-such.xml").string();
  // One complete black frame of 48 x 36, 5184 bytes, given to all runs so that a stream case
  // cannot fail for lack of input instead of for the reason it tests.
  const std::string frame(3 * 48 * 36, '\0');

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of the one line
    // No case overrides the default, so a second line of explanation from the tool fails the test.
    std::size_t lines = 1;
  };
  // The case that expects "would overwrite an input" sends its output to the folder in which
  // small.png itself lies, so the derived output name is the input's own path.
  const Case cases[] = {
      // Failures found while working: status 1.
      {{"render", "--cascade", missing, small, "-o", out}, 1, "no-such.xml"},
      {{"stream", "--cascade", missing, "--size", "48x36"}, 1, "no-such.xml"},
      {{"render", "--cascade", kCascade, (dir_ / "gone.png").string(), "-o", out},
       1,
       "cannot open " + (dir_ / "gone.png").string() + ": No such file"},
      {{"render", "--cascade", kCascade, dir_.string(), "-o", out}, 1, "cannot read"},
      {{"render", "--cascade", kCascade, text, "-o", out}, 1, "not a PNG or JPEG file"},
      {{"render", "--cascade", kCascade, cut_png, "-o", out}, 1, "truncated or corrupt PNG"},
      {{"render", "--cascade", kCascade, cut_jpeg, "-o", out}, 1, "truncated or corrupt JPEG"},
      // Which input it was, with the library's reason, in one line.
      {{"render", "--cascade", kCascade, tiny, "-o", out}, 1, tiny + ": not rendered: the first window"},
      // A wrong command line: status 2.
      {{}, 2, "no command given"},
      {{"paint"}, 2, "unknown command \"paint\""},
      {{"render", small, "-o", out}, 2, "--cascade FILE is required"},
      {{"render", "--cascade", kCascade, small}, 2, "either -o OUT or --out-dir DIR"},
      {{"render", "--cascade", kCascade, small, small, "-o", out}, 2, "-o takes a single INPUT"},
      {{"render", "--cascade", kCascade, small, "--out-dir", dir_.string()},
       2,
       "would overwrite an input"},
      {{"render", "--cascade", kCascade, twin_a, twin_b, "--out-dir", dir_.string()},
       2,
       "would both be written"},
      {{"render", "--cascade", kCascade, "--frobnicate", small, "-o", out},
       2,
       "unknown option --frobnicate"},
      {{"render", "--cascade"}, 2, "--cascade needs a value"},
      {{"render", "--cascade", kCascade, "--palette", "magenta", small, "-o", out},
       2,
       "--palette wants plasma, viridis, nipy_spectral or binary"},
      {{"render", "--cascade", kCascade, "--overlay", "1.5", small, "-o", out},
       2,
       "--overlay wants a number from 0 to 1"},
      {{"render", "--cascade", kCascade, "--min-face-factor", "0", small, "-o", out},
       2,
       "--min-face-factor wants a whole number"},
      {{"render", "--cascade", kCascade, "--jobs", "two", small, "-o", out},
       2,
       "--jobs wants a whole number"},
      {{"render", "--cascade", kCascade, "--log=yes", small, "-o", out}, 2, "--log takes no value"},
      {{"render", "--cascade", kCascade, "--stages", "3-1", small, "-o", out},
       2,
       "--stages wants A-B with 0 <= A <= B, such as 0-2, or one stage A, not \"3-1\""},
      {{"render", "--cascade", kCascade, "--stages", "-", small, "-o", out}, 2, "--stages wants A-B"},
      {{"render", "--cascade", kCascade, "--range", "300:-5", small, "-o", out},
       2,
       "--range wants LO:HI with whole numbers LO < HI"},
      // The cascade has stages 0 to 24: refused before any input is read.
      {{"render", "--cascade", kCascade, "--stages", "25", small, "-o", out},
       1,
       "cannot use --stages: option 9 (stage_first): 25 is past the cascade's last stage"},
      {{"stream", "--cascade", kCascade, "--size", "48x36", "--stages", "30-40"},
       1,
       "cannot use --stages: option 9 (stage_first): 30 is past the cascade's last stage"},
      {{"stream", "--cascade", kCascade}, 2, "--size WxH is required"},
      {{"stream", "--cascade", kCascade, "--size", "48x36", small}, 2, "unexpected argument"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ToolRun r = run(c.args, frame);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines;
    // The line about the loaded cascade is information and appears only in runs that get as far as
    // loading it, so it is left out before the problem lines are counted.
    for (const auto& l : lines_of(r.err))
      if (!l.starts_with("Using cascade file: ")) lines.push_back(l);
    EXPECT_EQ(lines.size(), c.lines) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // For stream, standard output carries raw frames, so even a stray message there would damage
    // what a following program reads.
    if (!c.args.empty() && c.args[0] == "stream") {
      EXPECT_EQ(r.out, "");
    }
  }
}

// No input is supplied, as the value has to be refused while the command line is parsed, with
// status 2 and nothing on standard output.
TEST_F(ToolTest, BadSizeIsAUsageError) {
  // The list covers missing parts, zero sides, a third part, a sign, a space and too large values.
  // 4294967344 is 2^32 + 48: a parser that cut it to 32 bits would see a valid 48x36.
  for (const char* size : {"48", "48x", "x36", "0x36", "48x0", "48x36x3", "-48x36", "48 x36",
                           "65536x36", "4294967344x36"}) {
    SCOPED_TRACE(size);
    const ToolRun r = run({"stream", "--cascade", kCascade, "--size", size});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--size wants WIDTHxHEIGHT"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Help that was asked for is a success: it goes to standard output with status 0 and leaves
// standard error empty, unlike the same text shown after a mistake.
TEST_F(ToolTest, EveryCommandHasHelp) {
  const std::vector<std::string> cases[] = {{"--help"}, {"render", "--help"}, {"stream", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: quorvane")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// PNG is lossless in both directions, so the tool's picture has to equal the library's byte for
// byte.
TEST_F(ToolTest, RenderMatchesTheLibrary) {
  const std::uint32_t w = 56, h = 42;
  const Bytes frame = make_frame(w, h, 7);
  const std::string png = (dir_ / "in.png").string();
  write_png_file(png, w, h, frame);
  struct Case {
    std::vector<std::string> options;
    int palette;
    std::size_t factor;
  };
  // Covers both spellings, "--palette NAME" and "--palette=NAME". The last case lowers the factor
  // to 2, so the first window grows from 42 / 4 = 10 to 42 / 2 = 21 pixels and the picture depends
  // on the option arriving.
  const Case cases[] = {
      {{}, QUORVANE_PALETTE_PLASMA, 4},
      {{"--palette", "viridis"}, QUORVANE_PALETTE_VIRIDIS, 4},
      {{"--palette=nipy_spectral"}, QUORVANE_PALETTE_NIPY_SPECTRAL, 4},
      {{"--palette", "binary", "--min-face-factor", "2"}, QUORVANE_PALETTE_BINARY, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args{"render", "--cascade", kCascade,
                                  png,      "-o",        (dir_ / "out.png").string()};
    // The options come after the input and -o, so these runs also need the tool to accept options
    // in any position.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = run(args);
    // Fatal, because out.png from the previous case is still there and would be compared instead.
    ASSERT_EQ(r.status, 0) << r.err;
    const Png out = read_png(dir_ / "out.png");
    EXPECT_EQ(out.w, w);
    EXPECT_EQ(out.h, h);
    EXPECT_EQ(out.rgb, reference_.scan(frame, w, h, c.palette, c.factor));
  }
}

TEST_F(ToolTest, JpegInputIsScannedAsDecoded) {
  const std::uint32_t w = 56, h = 42;
  const Bytes jpeg = encode_jpeg(w, h, make_frame(w, h, 8));
  const fs::path in = dir_ / "in.jpg";
  spill(in, jpeg.data(), jpeg.size());
  const ToolRun r =
      run({"render", "--cascade", kCascade, in.string(), "-o", (dir_ / "o.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected scan starts from the decoded JPEG, not from the generated frame, because
  // compression has already changed the pixels the tool sees.
  EXPECT_EQ(read_png(dir_ / "o.png").rgb, reference_.scan(decode_jpeg(jpeg, w, h), w, h));
}

TEST_F(ToolTest, OverlayBlendsHeatmapOverFrame) {
  const std::uint32_t w = 56, h = 42;
  const Bytes frame = make_frame(w, h, 9);
  const std::string png = (dir_ / "in.png").string();
  write_png_file(png, w, h, frame);
  const Bytes heat = reference_.scan(frame, w, h);
  // The end points are exact cases: 0 has to return the frame untouched and 1 the heatmap alone.
  for (const double alpha : {0.0, 0.25, 1.0}) {
    SCOPED_TRACE(alpha);
    const ToolRun r = run({"render", "--cascade", kCascade, "--overlay", std::to_string(alpha), png,
                           "-o", (dir_ / "out.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = read_png(dir_ / "out.png").rgb;
    // Checked fatally before the loop, which indexes the heatmap and the frame by the output's
    // length.
    ASSERT_EQ(out.size(), frame.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Heatmap weighted by alpha, frame by the remainder, rounded to nearest: alpha 0.25 with
      // heat 200 and frame 101 gives 50 + 75.75 = 125.75, so 126. Truncation would give 125 and
      // fail.
      const auto expected =
          static_cast<int>(std::round(alpha * heat[i] + (1.0 - alpha) * frame[i]));
      ASSERT_EQ(out[i], expected) << "byte " << i;
    }
  }
}

// Compares whole files, so neither the pixels nor the PNG encoding may depend on how many jobs
// shared the work.
TEST_F(ToolTest, ParallelRenderGivesTheSameBytes) {
  // Pictures of clearly different sizes take different times, so with four jobs they are likely to
  // finish out of order, and a result stored under the wrong name would show.
  const std::vector<std::string> inputs{
      kData + "/astronaut_640x480.png", kData + "/coffee_640x480.png",
      png_fixture("wide.png", 80, 40, 10), png_fixture("tall.png", 40, 70, 11),
      png_fixture("square.png", 50, 50, 12)};
  for (const char* jobs : {"1", "4"}) {
    // Each job count writes to a folder of its own that the test does not create; making it is
    // left to the tool.
    std::vector<std::string> args{"render",
                                  "--cascade",
                                  kCascade,
                                  "--jobs",
                                  jobs,
                                  "--out-dir",
                                  (dir_ / (std::string("jobs") + jobs)).string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const auto& in : inputs) {
    const std::string name = fs::path(in).filename().string();
    SCOPED_TRACE(name);
    const std::string one = slurp(dir_ / "jobs1" / name);
    // Two missing files would both read as empty and compare equal, so one side must be shown to
    // have content.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, slurp(dir_ / "jobs4" / name));
    // Catches a mix-up that is the same in both runs: the picture must have the size of the input
    // whose name it bears.
    const Png source = read_png(in), out = read_png(dir_ / "jobs1" / name);
    EXPECT_EQ(out.w, source.w);
    EXPECT_EQ(out.h, source.h);
  }
}

// Feeds the same pixels once as raw concatenated frames and once as separate PNGs, so stream and
// render must agree frame by frame and in order.
TEST_F(ToolTest, StreamFramesEqualRenderOfEachFrame) {
  const std::uint32_t w = 48, h = 36;
  const std::size_t frames = 5;
  std::string input;
  std::vector<std::string> pngs;
  for (std::size_t i = 0; i < frames; ++i) {
    const Bytes f = make_frame(w, h, 20 + static_cast<std::uint32_t>(i));
    input.append(f.begin(), f.end());
    pngs.push_back((dir_ / ("f" + std::to_string(i) + ".png")).string());
    write_png_file(pngs.back(), w, h, f);
  }
  // The second set combines options that affect the picture with two jobs, where frames are worked
  // on at once but still have to leave in input order.
  const std::vector<std::string> option_sets[] = {
      {}, {"--palette", "viridis", "--overlay", "0.5", "--jobs", "2", "--min-face-factor", "3"}};
  for (const auto& options : option_sets) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args{"stream", "--cascade", kCascade, "--size", "48x36"};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun r = run(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing but frames on standard output.
    ASSERT_EQ(r.out.size(), input.size());
    // The nested runs overwrite the files behind the stream's run, which is harmless because `r`
    // already holds its output in memory.
    for (std::size_t i = 0; i < frames; ++i) {
      std::vector<std::string> rargs{"render", "--cascade", kCascade,
                                     pngs[i],  "-o",        (dir_ / "r.png").string()};
      rargs.insert(rargs.end(), options.begin(), options.end());
      ASSERT_EQ(run(rargs).status, 0);
      const Bytes rendered = read_png(dir_ / "r.png").rgb;
      const std::size_t n = 3u * w * h;
      // Frame i occupies bytes i * n up to but not including (i + 1) * n; with n = 3 * 48 * 36 =
      // 5184, frame 1 is bytes 5184 to 10367. The size check above keeps these ranges inside the
      // output.
      EXPECT_EQ(Bytes(r.out.begin() + static_cast<std::ptrdiff_t>(i * n),
                      r.out.begin() + static_cast<std::ptrdiff_t>((i + 1) * n)),
                rendered)
          << "frame " << i;
    }
  }
}

TEST_F(ToolTest, StreamReportsAShortLastFrame) {
  const std::size_t n = 3 * 48 * 36;
  const Bytes f = make_frame(48, 36, 30);
  std::string input;
  for (int i = 0; i < 3; ++i) input.append(f.begin(), f.end());
  // Three frames are cut to two whole ones and 100 bytes of the third: 10468 bytes.
  input.resize(2 * n + 100);
  // Through a pipe the size is known only at the end.
  const ToolRun r =
      run({"stream", "--cascade", kCascade, "--size", "48x36", "--jobs", "2"}, input, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the last frame is truncated: 100 of 5184 bytes after 2 whole frames of "
                       "48x36: is --size the video's size?"),
            std::string::npos)
      << r.err;
  // The whole frames before it still come out.
  EXPECT_EQ(r.out.size(), 2 * n);
}

// A file of the wrong size is refused before the first frame; empty input is named.
TEST_F(ToolTest, StreamChecksTheSizeOfAFileAndNamesEmptyInput) {
  const std::size_t n = 3 * 48 * 36;
  const Bytes f = make_frame(48, 36, 31);
  std::string input;
  for (int i = 0; i < 2; ++i) input.append(f.begin(), f.end());
  // One byte short of two frames is 2 * 5184 - 1 = 10367. Empty input is not a failure: status 0
  // with a remark, and the same remark whether it came from a file or from a pipe closed at once.
  const struct {
    std::string input;
    bool piped;
    int status;
    std::size_t out_bytes;
    std::string err;
  } cases[] = {
      {input.substr(0, 2 * n - 1), false, 1, 0,
       "quorvane: standard input is a file of 10367 bytes, not a whole number of 48x36 frames "
       "(5184 bytes each): is --size the video's size?\n"},
      {input, false, 0, 2 * n, ""},
      {"", false, 0, 0, "quorvane: no frames were read: standard input was empty\n"},
      {"", true, 0, 0, "quorvane: no frames were read: standard input was empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.input.size()) + (c.piped ? " bytes piped" : " bytes in a file"));
    const ToolRun r =
        run({"stream", "--quiet", "--cascade", kCascade, "--size", "48x36"}, c.input, c.piped);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.size(), c.out_bytes);
    EXPECT_EQ(r.err, c.err);
  }
}

// When --boxes or --detections finds nothing, one line says which windows were searched.
TEST_F(ToolTest, NothingFoundSaysTheSmallestWindowSearched) {
  // The default factor gives a smallest window of 48 / 4 = 12 pixels, the number in the expected
  // line.
  const std::string png = png_fixture("plain.png", 64, 48, 32);
  const std::string out = (dir_ / "o.png").string();
  const std::string where =
      "the smallest window searched was 12 pixels; a larger --min-face-factor looks for smaller "
      "faces\n";
  const std::string note = "no detections; " + where;
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"render", "--boxes", png, "-o", out}, "", "quorvane: " + png + ": " + note},
      {{"render", "--detections", (dir_ / "d.json").string(), png, "-o", out}, "",
       "quorvane: " + png + ": " + note},
      {{"render", "--quiet", "--boxes", png, "-o", out}, "", ""},
      {{"render", png, "-o", out}, "", ""},
      {{"stream", "--size", "64x48", "--boxes"}, std::string(2 * 3 * 64 * 48, '\0'),
       "quorvane: no detections in 2 frames; " + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // args[0] is the command, and the cascade option is put in directly behind it, so the table
    // does not have to repeat it.
    std::vector<std::string> args{c.args[0], "--cascade", kCascade};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ToolRun r = run(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // Rebuilt from the lines without the cascade message and then compared in full, so an
    // additional remark fails the case as much as a missing one.
    std::string err;
    for (const auto& l : lines_of(r.err))
      if (!l.starts_with("Using cascade file: ")) err += l + "\n";
    EXPECT_EQ(err, c.err);
  }
}

// Tests both directions: the library's log line has to be present with --log and absent without
// it.
TEST_F(ToolTest, LogLinesOnlyWhenAsked) {
  const std::string png = png_fixture("in.png", 48, 36, 40);
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log);
    std::vector<std::string> args{"render", "--cascade", kCascade,
                                  png,      "-o",        (dir_ / "o.png").string()};
    if (log) args.push_back("--log");
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("quorvane_lib::tindrel: Window size: ") != std::string::npos, log)
        << r.err;
  }
}

// Two copies of one frame fix the count. Time and rate vary between machines, so only the fixed
// words around them are looked for.
TEST_F(ToolTest, StreamProgressGivesFramesPerSecond) {
  const Bytes f = make_frame(48, 36, 50);
  const ToolRun r = run({"stream", "--cascade", kCascade, "--size", "48x36", "--progress"},
                        std::string(f.begin(), f.end()) + std::string(f.begin(), f.end()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 frames in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" frames/s"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Inputs a user gets wrong or that need converting: with --quiet, standard error is exactly
// the tool's one line (or nothing), with the exit status.
TEST_F(ToolTest, EachProblemInputGivesExactlyItsLine) {
  const std::string out = (dir_ / "out.png").string();
  const std::string small = png_fixture("small.png", 48, 36, 60);
  const std::string tiny = png_fixture("tiny.png", 10, 10, 61);
  const std::string bad = (dir_ / "bad.xml").string();
  // Well-formed up to the closing tag: that tag starts at offset 25 and its name at 27, the offset
  // quoted in the message expected below. The length 42 is the whole text.
  spill(bad, "<opencv_storage><cascade></opencv_storage>", 42);
  const std::string missing = (dir_ / "no-such.xml").string();
  const std::string gone = (dir_ / "gone.png").string();
  const std::string lbp = std::string(QUORVANE_OPENCV_CASCADES) + "/lbpcascades/lbpcascade_frontalface.xml";

  // CMYK: the left half carries the colour in C, M and Y with no black; the right half only
  // black, so the conversion's both factors show.
  const std::uint32_t w = 48, h = 36;
  // Its colours are the expected result in the left half, and its first channel is the expected
  // grey in the right half.
  const Bytes colour = make_frame(w, h, 62);
  Bytes cmyk(4u * w * h), want_cmyk_rgb(colour.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const bool left = x < w / 2;
      for (int c = 0; c < 3; ++c) {
        // With inverted samples the conversion is ink times black over 255. On the left, black is
        // 255 and the colour comes through unchanged; on the right, the inks are 255 and a black
        // of 100 gives 255 * 100 / 255 = 100 in all three channels.
        cmyk[4 * i + c] = left ? colour[3 * i + c] : 255;
        want_cmyk_rgb[3 * i + c] = left ? colour[3 * i + c] : colour[3 * i];
      }
      cmyk[4 * i + 3] = left ? 255 : colour[3 * i];
    }
  }
  const std::string cmyk_jpeg = (dir_ / "cmyk.jpg").string();
  const Bytes cmyk_bytes = encode_cmyk_jpeg(w, h, cmyk);
  spill(cmyk_jpeg, cmyk_bytes.data(), cmyk_bytes.size());

  const Bytes stored = encode_jpeg(w, h, colour);
  // Only the tag differs between the two files, so the same stored pixels serve as the reference
  // for the turned and the untouched case.
  const Bytes turned = with_exif_orientation(stored, 6);
  const std::string turned_jpeg = (dir_ / "turned.jpg").string();
  spill(turned_jpeg, turned.data(), turned.size());
  const Bytes stored_rgb = decode_jpeg(stored, w, h);

  const std::string png_bytes = slurp(small);
  const Png small_png = read_png(small);

  // `check` is optional and looks at the results beyond status and messages; cases with nullptr
  // have no picture to inspect.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::function<void(const ToolRun&)> check;
  };
  // Returns a check that owns its data: the inner lambda copies the wanted picture, because one
  // caller passes a temporary that is gone before the checks run. `slack` is the permitted
  // difference per sample, needed where JPEG coding and colour conversion lose a little.
  const auto picture_is = [&](std::uint32_t pw, std::uint32_t ph, const Bytes& want, int slack) {
    return [=, this](const ToolRun&) {
      const Png got = read_png(out);
      EXPECT_EQ(got.w, pw);
      EXPECT_EQ(got.h, ph);
      ASSERT_EQ(got.rgb.size(), want.size());
      EXPECT_LE(max_difference(got.rgb, want), slack);
    };
  };
  // Cases with --overlay 0 return the input as the tool understood it, which isolates decoding
  // from scanning. In the 3000x2500 case 2500 / 500 = 5 passes the minimum window, but the
  // enlarged frame has 18001 * 15001 = 270033001 pixels against 2^28 = 268435456, so the failure
  // comes at scan time; both frames would fail, yet one line is expected.
  const std::vector<Case> cases = {
      {"10 x 10 image",
       {"render", "--quiet", "--cascade", kCascade, tiny, "-o", out},
       "",
       1,
       "quorvane: " + tiny +
           ": not rendered: the first window size 2 (frame height 10 / min_face_factor 4) is "
           "below 5: such sizes never grow\n",
       nullptr},
      {"malformed cascade",
       {"render", "--quiet", "--cascade", bad, small, "-o", out},
       "",
       1,
       "quorvane: " + bad +
           ": cannot load the cascade: invalid XML: Start-end tags mismatch at offset 27\n",
       nullptr},
      {"LBP cascade",
       {"render", "--quiet", "--cascade", lbp, small, "-o", out},
       "",
       1,
       "quorvane: " + lbp +
           ": cannot load the cascade: the file is an LBP cascade; only Haar cascades are "
           "supported\n",
       nullptr},
      {"missing cascade",
       {"stream", "--quiet", "--cascade", missing, "--size", "48x36"},
       "",
       1,
       "quorvane: " + missing + ": cannot load the cascade: cannot open cascade file \"" +
           missing + "\": No such file or directory\n",
       nullptr},
      {"missing image",
       {"render", "--quiet", "--cascade", kCascade, gone, "-o", out},
       "",
       1,
       "quorvane: cannot open " + gone + ": No such file or directory\n",
       nullptr},
      {"stream size that can never be scanned, before any frame is read",
       {"stream", "--quiet", "--cascade", kCascade, "--size", "10x10", "--jobs", "4"},
       std::string(4 * 300, '\0'),
       2,
       "quorvane stream: --size 10x10 cannot be scanned: the first window side would be 2 "
       "pixels (height 10 / --min-face-factor 4); it must be at least 5 (see \"quorvane stream "
       "--help\")\n",
       [](const ToolRun& r) { EXPECT_EQ(r.out, ""); }},
      {"stream frames the library fails, reported once",
       {"stream", "--quiet", "--cascade", kCascade, "--size", "3000x2500", "--min-face-factor",
        "500", "--jobs", "2"},
       std::string(2 * 3 * 3000 * 2500, '\0'),
       1,
       "quorvane: frame 1: not scanned: window size 5 would scan the frame enlarged to 18001 x "
       "15001 pixels, more than the 2^28 the scan allows\n",
       [](const ToolRun& r) { EXPECT_EQ(r.out, ""); }},
      {"CMYK JPEG, converted",
       {"render", "--quiet", "--cascade", kCascade, "--overlay", "0", cmyk_jpeg, "-o", out},
       "",
       0,
       "",
       picture_is(w, h, want_cmyk_rgb, 12)},
      {"EXIF-rotated JPEG, turned upright",
       {"render", "--quiet", "--cascade", kCascade, "--overlay", "0", turned_jpeg, "-o", out},
       "",
       0,
       "",
       picture_is(h, w, quarter_clockwise(stored_rgb, w, h), 0)},
      {"EXIF-rotated JPEG with --no-orientation, as stored",
       {"render", "--quiet", "--cascade", kCascade, "--overlay", "0", "--no-orientation",
        turned_jpeg, "-o", out},
       "",
       0,
       "",
       picture_is(w, h, stored_rgb, 0)},
      {"- in and out",
       {"render", "--quiet", "--cascade", kCascade, "-", "-o", "-"},
       png_bytes,
       0,
       "",
       [&](const ToolRun& r) {
         // Standard output must be nothing but the PNG, as any text mixed in would spoil the
         // decoding.
         const Png got = decode_png_bytes(r.out, dir_ / "from_stdout.png");
         EXPECT_EQ(got.w, 48u);
         EXPECT_EQ(got.rgb, reference_.scan(small_png.rgb, 48, 36));
       }},
      {"without --quiet, the load line goes to standard error when the picture goes out",
       {"render", "--cascade", kCascade, "-", "-o", "-"},
       png_bytes,
       0,
       "Using cascade file: " + kCascade + "\n",
       [&](const ToolRun& r) { EXPECT_TRUE(r.out.starts_with("\x89PNG")); }},
      {"- twice",
       {"render", "--quiet", "--cascade", kCascade, "-", "--out-dir", (dir_ / "o").string()},
       png_bytes,
       2,
       "quorvane render: standard input (-) needs -o OUT (see \"quorvane render --help\")\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one output name, so without this a run that wrote nothing could pass on the
    // previous case's picture.
    fs::remove(out);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.check) c.check(r);
  }
}

// Binary output is refused when it would go to a terminal, before anything is read.
TEST_F(ToolTest, BinaryOutputToATerminalIsRefused) {
  const std::string small = png_fixture("small.png", 48, 36, 63);
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"render", "--cascade", kCascade, small, "-o", "-"},
       "quorvane render: standard output is a terminal; redirect it or give -o FILE (see "
       "\"quorvane render --help\")\r\n"},
      {{"stream", "--cascade", kCascade, "--size", "48x36"},
       "quorvane stream: standard output is a terminal; send the frames to a pipe or a file (see "
       "\"quorvane stream --help\")\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Nothing is typed on this terminal, so a stream command that read its input before checking
    // its output would wait here without end.
    const ToolRun r = run_on_terminal(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.shown);
  }
}

// Every EXIF orientation against the stored picture turned or mirrored by hand: for each
// pixel of the upright picture, the stored pixel it shows.
TEST_F(ToolTest, EveryExifOrientationIsShownUpright) {
  // Not square, so that turned pictures have a size of their own.
  static constexpr std::uint32_t W = 40, H = 24;
  // The constants are static so that the captureless lambdas below can use them and still convert
  // to plain function pointers; these copies serve the code outside the lambdas.
  const std::uint32_t w = W, h = H;
  const Bytes stored = encode_jpeg(w, h, make_frame(w, h, 67));
  const Bytes stored_rgb = decode_jpeg(stored, w, h);
  struct Case {
    std::uint8_t orientation;
    bool turned;  // the upright picture is h wide and w high
    // The stored column and row that upright pixel (x, y) shows.
    std::pair<std::uint32_t, std::uint32_t> (*from)(std::uint32_t x, std::uint32_t y);
  };
  // Example with W = 40 and H = 24: for orientation 6, upright pixel (0, 0) shows stored column 0,
  // row 23, the bottom-left corner, and for orientation 8 it shows column 39, row 0, the top-right
  // one.
  const Case cases[] = {
      {1, false, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, y}; }},
      {2, false, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, y}; }},
      {3, false, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, H - 1 - y}; }},
      {4, false, [](std::uint32_t x, std::uint32_t y) { return std::pair{x, H - 1 - y}; }},
      {5, true, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, x}; }},
      {6, true, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, H - 1 - x}; }},
      {7, true, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - y, H - 1 - x}; }},
      {8, true, [](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - y, x}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const Bytes jpeg = with_exif_orientation(stored, c.orientation);
    const fs::path in = dir_ / "o.jpg", out = dir_ / "o.png";
    spill(in, jpeg.data(), jpeg.size());
    const ToolRun r = run({"render", "--quiet", "--cascade", kCascade, "--overlay", "0",
                           in.string(), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Orientations 5 to 8 swap the sides, so their upright picture is 24 wide and 40 high.
    const std::uint32_t uw = c.turned ? h : w, uh = c.turned ? w : h;
    Bytes want(stored_rgb.size());
    for (std::uint32_t y = 0; y < uh; ++y)
      for (std::uint32_t x = 0; x < uw; ++x) {
        const auto [sx, sy] = c.from(x, y);
        // The target row uses the upright width and the source row the stored width; mixing them
        // up would shear the turned pictures. Three bytes move one RGB pixel.
        std::memcpy(&want[3 * (std::size_t{y} * uw + x)], &stored_rgb[3 * (std::size_t{sy} * w + sx)], 3);
      }
    const Png got = read_png(out);
    EXPECT_EQ(got.w, uw);
    EXPECT_EQ(got.h, uh);
    // Compared as a boolean so that a mismatch does not print thousands of bytes.
    EXPECT_TRUE(got.rgb == want);
  }
}

// A progress line on a terminal is cleared before a failure's line, which stands alone.
TEST_F(ToolTest, ProgressLineIsClearedBeforeAMessage) {
  const std::string a = png_fixture("a.png", 48, 36, 64);
  const std::string tiny = png_fixture("tiny.png", 10, 10, 65);
  const std::string b = png_fixture("b.png", 48, 36, 66);
  // One job makes the order certain: the first picture is done and its progress shown before the
  // second one fails.
  const ToolRun r = run_on_terminal({"render", "--quiet", "--jobs", "1", "--cascade", kCascade,
                                     a, tiny, b, "--out-dir", (dir_ / "o").string()});
  EXPECT_EQ(r.status, 1);
  const std::string line = "quorvane: " + tiny + ": not rendered: ";
  const std::size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The progress text is followed by a carriage return and the terminal's erase-to-end-of-line
  // sequence, so the message starts on an empty line.
  EXPECT_EQ(r.out.substr(0, at), "\rrendered 1/3\r\033[K") << r.out;
  // The last count is 3 of 3 although one input failed: progress counts inputs dealt with, not
  // pictures written.
  EXPECT_TRUE(r.out.ends_with("\rrendered 3/3\r\n")) << r.out;
}

}  // namespace

namespace {

// A scan context with options, as the test's own reference for the tool's context options.
class ContextReference {
 public:
  // One setting for the context. Which of the two values is used depends on the key: `real` for
  // the scale factor, `value` otherwise.
  struct Option {
    int key;
    std::int64_t value;
    double real = 0;  // the value of QUORVANE_OPT_SCALE_FACTOR
  };

  // Applies the options in the order given and stops at the first refusal. The object is complete
  // even then, so the destructor still releases both handles; callers look at refused() before
  // they scan.
  ContextReference(const std::vector<Option>& options, const std::string& cascade = kCascade) {
    classifier_ = classifier_new(cascade.c_str());
    context_ = quorvane_context_new(classifier_);
    for (const Option& o : options) {
      const int rc = o.key == QUORVANE_OPT_SCALE_FACTOR
                         ? quorvane_context_set_double(context_, o.key, o.real)
                         : quorvane_context_set_int(context_, o.key, o.value);
      if (rc != 0) {
        // The fallback text keeps refused() from staying empty when the library refuses without
        // giving a reason.
        refused_ = quorvane_last_error() ? quorvane_last_error() : "refused";
        return;
      }
    }
    // A mode the library does not offer yet may be refused only when a frame is scanned.
    Bytes probe(3 * 48 * 36, 128), out(probe.size());
    QuorvaneImage in{sizeof(QuorvaneImage), 48, 36, QUORVANE_FORMAT_RGB, 0, 0, 0, probe.data(),
                     probe.size()};
    // The output has the same description as the input apart from its memory, and the buffer was
    // sized to match.
    QuorvaneImage o = in;
    o.data = out.data();
    if (quorvane_context_scan(context_, &in, &o) != 0) {
      refused_ = quorvane_last_error() ? quorvane_last_error() : "refused";
    }
  }
  ~ContextReference() {
    // The context was created from the classifier, so it is released first.
    quorvane_context_free(context_);
    quorvane_classifier_free(classifier_);
  }
  // Copying is ruled out because two objects holding the same handles would free them twice.
  ContextReference(const ContextReference&) = delete;
  ContextReference& operator=(const ContextReference&) = delete;

  // Why an option or a scan with it was refused (detector mode before it exists), or "".
  const std::string& refused() const { return refused_; }

  // Not const: a scan renews what the context holds, and drawing(), depth() and grouped() then
  // report on that latest frame. They have to be called after it.
  Bytes scan(const Bytes& frame, std::uint32_t w, std::uint32_t h) {
    Bytes out(frame.size());
    QuorvaneImage in{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0,
                     const_cast<std::uint8_t*>(frame.data()), frame.size()};
    QuorvaneImage o = in;
    o.data = out.data();
    EXPECT_EQ(quorvane_context_scan(context_, &in, &o), 0) << quorvane_last_error();
    return out;
  }

  // The cells are copied into a vector, so a caller can keep them across later scans. A null from
  // the library becomes an empty vector.
  std::vector<std::int32_t> drawing() const {
    std::uint32_t w = 0, h = 0;
    const std::int32_t* d = quorvane_context_drawing(context_, &w, &h);
    return d ? std::vector<std::int32_t>(d, d + std::size_t{w} * h) : std::vector<std::int32_t>{};
  }

  // Works like drawing(), but for the cells behind the depth view.
  std::vector<std::int32_t> depth() const {
    std::uint32_t w = 0, h = 0;
    const std::int32_t* d = quorvane_context_depth(context_, &w, &h);
    return d ? std::vector<std::int32_t>(d, d + std::size_t{w} * h) : std::vector<std::int32_t>{};
  }

  std::vector<QuorvaneBox> grouped() const {
    // The first call, without a buffer, returns only the number of boxes; the second fills a
    // buffer of that size. The two grouping values have to give the same boxes as the tool,
    // because the tests compare the JSON text exactly.
    std::vector<QuorvaneBox> boxes(quorvane_context_grouped(context_, 3, 0.2, nullptr, 0));
    boxes.resize(quorvane_context_grouped(context_, 3, 0.2, boxes.data(), boxes.size()));
    return boxes;
  }

  // The grouped detections written as the tool's JSON.
  std::string grouped_json() const {
    const std::vector<QuorvaneBox> boxes = grouped();
    // Boxes are separated by a comma and a space, as in "[[1, 2, 3, 4], [5, 6, 7, 8]]", and no
    // boxes give "[]". There is no line feed at the end; callers add what the file format wants.
    std::string s = "[";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const QuorvaneBox& b = boxes[i];
      s += (i ? ", [" : "[") + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " +
           std::to_string(b.width) + ", " + std::to_string(b.height) + "]";
    }
    return s + "]";
  }

 private:
  HaarClassifier* classifier_ = nullptr;
  QuorvaneScanContext* context_ = nullptr;
  // Empty means that the options and the probe scan were all accepted.
  std::string refused_;
};

// A NumPy .npy file of int32 cells: its shape and its cells.
struct Npy {
  // In the file's order, slowest dimension first: rows before columns, and frames before both for
  // a stream.
  std::vector<std::size_t> shape;
  std::vector<std::int32_t> cells;
};

// Checks the format while reading it, and returns an empty result for something that is not such a
// file, which then fails the caller's shape comparison.
Npy read_npy(const std::string& bytes) {
  Npy npy;
  EXPECT_GE(bytes.size(), 10u);
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return npy;
  // The header's length is two bytes, low byte first, after six bytes of signature and two of
  // version. Bytes 118 and 0 mean 118, so the data begins at 10 + 118 = 128, a multiple of 64 as
  // the next check demands.
  const std::size_t header = static_cast<unsigned char>(bytes[8]) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
  EXPECT_EQ((10 + header) % 64, 0u) << "the data starts aligned";
  const std::string dict = bytes.substr(10, header);
  EXPECT_NE(dict.find("'descr': '<i4'"), std::string::npos) << dict;
  EXPECT_NE(dict.find("'fortran_order': False"), std::string::npos) << dict;
  const std::size_t open = dict.find("'shape': (");
  const std::size_t close = dict.find(')', open);
  // The 10 skips the search text itself, leaving what is between the brackets, such as "36, 48".
  std::istringstream shape(dict.substr(open + 10, close - open - 10));
  // Splitting at commas leaves " 48" with its space, which stoul skips. A part of blanks only, as
  // a trailing comma can leave, is passed over because stoul would throw on it.
  for (std::string part; std::getline(shape, part, ',');)
    if (part.find_first_not_of(' ') != std::string::npos) npy.shape.push_back(std::stoul(part));
  const std::size_t data = 10 + header;
  npy.cells.resize((bytes.size() - data) / 4);
  for (std::size_t i = 0; i < npy.cells.size(); ++i) {
    // Put together byte by byte, so the result does not depend on the byte order of the machine.
    // The bytes fe ff ff ff give 0xfffffffe, which becomes -2.
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[data + 4 * i + b])) << (8 * b);
    npy.cells[i] = static_cast<std::int32_t>(v);
  }
  return npy;
}

// Each scan option of the tool reaches the library as the context option it names.
TEST_F(ToolTest, ScanOptionsGiveTheContextsPicture) {
  const std::uint32_t w = 56, h = 42;
  const Bytes frame = make_frame(w, h, 70);
  const std::string png = (dir_ / "in.png").string();
  write_png_file(png, w, h, frame);
  using O = ContextReference::Option;
  // Left the tool's words, right the settings they have to turn into. The thread cases have no
  // settings because the picture must not depend on them; a single stage sets both ends, and
  // --range also switches the colour scale to fixed.
  const struct {
    std::vector<std::string> args;
    std::vector<O> options;
  } cases[] = {
      {{"--threads", "3"}, {}},
      {{"--threads", "0", "--jobs", "2"}, {}},
      {{"--view", "depth"}, {{QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}}},
      {{"--stages", "1-2"}, {{QUORVANE_OPT_STAGE_FIRST, 1}, {QUORVANE_OPT_STAGE_LAST, 2}}},
      {{"--stages", "5"}, {{QUORVANE_OPT_STAGE_FIRST, 5}, {QUORVANE_OPT_STAGE_LAST, 5}}},
      {{"--range", "-300:700"},
       {{QUORVANE_OPT_RANGE_LO, -300}, {QUORVANE_OPT_RANGE_HI, 700},
        {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED}}},
      {{"--range", "400:900"},
       {{QUORVANE_OPT_RANGE_HI, 900}, {QUORVANE_OPT_RANGE_LO, 400},
        {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED}}},
      {{"--zero-centre", "--palette", "viridis"},
       {{QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_ZERO_CENTRE},
        {QUORVANE_OPT_PALETTE, QUORVANE_PALETTE_VIRIDIS}}},
      {{"--mode", "detector", "--min-face-factor", "3"},
       {{QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR}, {QUORVANE_OPT_MIN_FACE_FACTOR, 3}}},
      {{"--mode", "detector", "--scale-factor", "1.1"},
       {{QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR}, {QUORVANE_OPT_SCALE_FACTOR, 0, 1.1}}},
      {{"--mode", "detector", "--view", "depth"},
       {{QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR}, {QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new context per case, so that no setting carries over from the one before.
    ContextReference ref(c.options);
    if (!ref.refused().empty()) {
      // Detector mode until the library has it: the tool fails too, in one line.
      std::vector<std::string> args{"render", "--quiet", "--cascade", kCascade, png,
                                    "-o", (dir_ / "o.png").string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ToolRun r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_TRUE(r.err.starts_with("quorvane: ")) << r.err;
      continue;
    }
    std::vector<std::string> args{"render", "--quiet", "--cascade", kCascade, png,
                                  "-o", (dir_ / "o.png").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The scan happens only now, after the tool has succeeded, on the very pixels that were
    // written to the PNG.
    EXPECT_EQ(read_png(dir_ / "o.png").rgb, ref.scan(frame, w, h));
  }
}

// --raw and --detections: one file per input, a folder of them for several inputs.
TEST_F(ToolTest, RawDrawingsAndDetectionsPerInput) {
  const std::vector<std::string> inputs{png_fixture("wide.png", 80, 40, 71),
                                        png_fixture("tall.png", 40, 70, 72)};
  // `folder` tells how the paths are understood: with one input --raw and --detections name files,
  // with several they name folders holding one file per input, called after the input's stem.
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    bool folder;
    bool depth;
  } cases[] = {{"one input", {inputs[0]}, false, false},
               {"several inputs", inputs, true, false},
               // --raw follows the view: the depth behind a depth picture.
               {"one input, depth view", {inputs[0]}, false, true},
               {"several inputs, depth view", inputs, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Derived from the case name, so files of an earlier case cannot be taken for this one's.
    const fs::path raw = dir_ / (std::string(c.name) + ".raw");
    const fs::path json = dir_ / (std::string(c.name) + ".json");
    std::vector<std::string> args{"render", "--quiet", "--cascade", kCascade,
                                  "--raw", raw.string(), "--detections", json.string()};
    if (c.depth) args.insert(args.end(), {"--view", "depth"});
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    if (c.folder) {
      args.insert(args.end(), {"--out-dir", (dir_ / "pictures").string()});
    } else {
      args.insert(args.end(), {"-o", (dir_ / "one.png").string()});
    }
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& in : c.inputs) {
      const std::string stem = fs::path(in).stem().string();
      const Png source = read_png(in);
      ContextReference ref(c.depth ? std::vector<ContextReference::Option>{{QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH}}
                                   : std::vector<ContextReference::Option>{});
      // The returned picture is not needed; the scan is what fills the cells and detections read
      // below.
      ref.scan(source.rgb, source.w, source.h);
      const Npy npy = read_npy(slurp(c.folder ? raw / (stem + ".npy") : raw));
      // Height first: the 80 x 40 picture is expected as shape (40, 80).
      EXPECT_EQ(npy.shape, (std::vector<std::size_t>{source.h, source.w}));
      EXPECT_EQ(npy.cells, c.depth ? ref.depth() : ref.drawing());
      if (c.depth) {
        // Without a difference between the two kinds of cells, the comparison above could not tell
        // whether --raw had followed the view.
        EXPECT_NE(ref.depth(), ref.drawing());
      }
      EXPECT_EQ(slurp(c.folder ? json / (stem + ".json") : json), ref.grouped_json() + "\n");
    }
  }
}

// A stream puts all its frames into one file of each kind, so with two jobs the results must also
// be collected in input order.
TEST_F(ToolTest, StreamWritesEveryFramesDrawingAndDetections) {
  const std::uint32_t w = 48, h = 36;
  std::vector<Bytes> frames;
  std::string input;
  for (std::uint32_t i = 0; i < 3; ++i) {
    frames.push_back(make_frame(w, h, 80 + i));
    input.append(frames.back().begin(), frames.back().end());
  }
  const fs::path raw = dir_ / "d.npy", json = dir_ / "d.json";
  const ToolRun r = run({"stream", "--quiet", "--cascade", kCascade, "--size", "48x36", "--jobs",
                         "2", "--raw", raw.string(), "--detections", json.string()},
                        input);
  ASSERT_EQ(r.status, 0) << r.err;
  const Npy npy = read_npy(slurp(raw));
  EXPECT_EQ(npy.shape, (std::vector<std::size_t>{3, h, w}));
  // One context serves all the frames, as its results are copied out after each scan and before
  // the next.
  ContextReference ref({});
  std::string want_json = "[";
  std::vector<std::int32_t> want_cells;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ref.scan(frames[i], w, h);
    const auto d = ref.drawing();
    want_cells.insert(want_cells.end(), d.begin(), d.end());
    // The expected layout is one frame per line: "[", a line feed, the first frame, then a comma
    // and a line feed before each later one, and a closing bracket on its own line.
    want_json += (i ? ",\n" : "\n") + ref.grouped_json();
  }
  EXPECT_EQ(npy.cells, want_cells);
  EXPECT_EQ(slurp(json), want_json + "\n]\n");
}

// Detector mode on the portrait: the grouped detections are drawn as green outlines and
// written as JSON, in frame pixels.
TEST_F(ToolTest, DetectorBoxesAreDrawnWhereTheDetectionsAre) {
  ContextReference ref({{QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR}});
  if (!ref.refused().empty()) GTEST_SKIP() << "detector mode not available: " << ref.refused();
  const std::string portrait = kData + "/astronaut_640x480.png";
  const Png source = read_png(portrait);
  const Bytes plain = ref.scan(source.rgb, source.w, source.h);
  const std::string json = ref.grouped_json();
  // With no detection there would be nothing to draw, and the rest of the test would prove
  // nothing.
  ASSERT_NE(json, "[]") << "the portrait's face is found";
  const ToolRun r = run({"render", "--quiet", "--cascade", kCascade, "--mode", "detector",
                         "--boxes", portrait, "-o", (dir_ / "b.png").string(), "--detections",
                         (dir_ / "b.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "b.json"), json + "\n");
  const Bytes boxed = read_png(dir_ / "b.png").rgb;
  ASSERT_EQ(boxed.size(), plain.size());
  // Each box's outline, two pixels wide, inside x … x + w − 1 and y … y + h − 1, in green.
  Bytes want = plain;
  for (const QuorvaneBox& b : ref.grouped()) {
    // Both ends are inclusive. The signed 64-bit type lets a box reach past the frame's edge on
    // any side; the loops cut it to the frame.
    const std::int64_t x0 = b.x, y0 = b.y, x1 = x0 + b.width - 1, y1 = y0 + b.height - 1;
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y <= std::min<std::int64_t>(y1, source.h - 1); ++y)
      for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min<std::int64_t>(x1, source.w - 1); ++x) {
        // Skips the inside, leaving two pixels at each border. For x = 10 and width 6, x1 is 15:
        // columns 10, 11, 14 and 15 are painted in every row, 12 and 13 only in the top and bottom
        // two.
        if (x > x0 + 1 && x < x1 - 1 && y > y0 + 1 && y < y1 - 1) continue;
        std::uint8_t* p = &want[3 * (static_cast<std::size_t>(y) * source.w + static_cast<std::size_t>(x))];
        p[0] = 0;
        p[1] = 255;
        p[2] = 0;
      }
  }
  // Makes sure that the outlines really change the picture, so a tool that ignored --boxes could
  // not pass.
  EXPECT_NE(want, plain);
  std::size_t wrong = 0;
  // Counts all wrong pixels but describes only the first five, as a shifted box would otherwise
  // flood the output.
  for (std::size_t i = 0; i < boxed.size(); i += 3)
    if (std::memcmp(&boxed[i], &want[i], 3) != 0 && ++wrong <= 5)
      ADD_FAILURE() << "pixel " << (i / 3) % source.w << ", " << (i / 3) / source.w;
  EXPECT_EQ(wrong, 0u);
}

// explain: the summary names the traced window, the picture and the JSON are written, and a
// box the library refuses fails in one line naming it.
TEST_F(ToolTest, ExplainTracesTheBestWindowOverTheBox) {
  const std::string portrait = kData + "/astronaut_640x480.png";
  struct Case {
    std::vector<std::string> extra;
    int status;
    const char* says;  // in standard output, or for failures standard error
  };
  // The third box would end at 600 + 134 = 734, beyond the 640 columns. The last two rows use the
  // same box and mode and differ only in --nearest: with it the box is refused, without it a
  // window is found.
  const Case cases[] = {
      {{"--box", "213,77,134,134"}, 0, "passed all 25 stages"},
      {{"--box", "213,77,134,134", "--nearest", "--stage", "3"}, 0, "traced window"},
      {{"--box", "600,400,134,134"}, 1, "is not inside the 640 x 480 frame"},
      {{"--box", "10,10,20,20"}, 1, "smaller than the 24 x 24 cascade window"},
      {{"--box", "213,77,134"}, 2, "--box takes X,Y,W,H"},
      {{"--box", "238,60,130,130", "--mode", "heatmap", "--nearest"}, 1, "was scanned"},
      {{"--box", "238,60,130,130", "--mode", "heatmap"}, 0, "traced window"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"explain", "--quiet", "--cascade", kCascade, portrait,
                                     "-o", (dir_ / "e.png").string(), "--json",
                                     (dir_ / "e.json").string()};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    // Removed before each run, so that the file's presence or absence afterwards says something
    // about this run.
    fs::remove(dir_ / "e.png");
    const ToolRun r = run(args);
    SCOPED_TRACE(k.extra[1]);
    EXPECT_EQ(r.status, k.status) << r.err;
    // Success is reported on standard output and failure on standard error, and the text is looked
    // for only in the stream that applies.
    EXPECT_NE((k.status == 0 ? r.out : r.err).find(k.says), std::string::npos) << r.out << r.err;
    if (k.status != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "e.png"));
      continue;
    }
    const Png page = read_png(dir_ / "e.png");
    // The page is wider than 600 pixels in any successful case, which only a complete picture
    // satisfies, not an empty result of a failed read.
    EXPECT_GT(page.w, 600u);
    const std::string json = slurp(dir_ / "e.json");
    EXPECT_NE(json.find("\"stages\": ["), std::string::npos);
    EXPECT_NE(json.find("\"overlapping\": ["), std::string::npos);
  }
}

// --near-misses draws the windows the library records, --windows writes them.
TEST_F(ToolTest, NearMissesAreTheRecordedWindows) {
  const std::string portrait = kData + "/astronaut_640x480.png";
  const ToolRun r = run({"render", "--quiet", "--cascade", kCascade, "--mode", "detector",
                         "--near-misses", "20", "--windows", (dir_ / "w.json").string(), portrait,
                         "-o", (dir_ / "n.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string json = slurp(dir_ / "w.json");
  // Counts occurrences in the JSON text, going on one character after the last hit until none is
  // left.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = json.find(what); at != std::string::npos; at = json.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_GT(count("\"box\""), 10u);
  // With --near-misses 20 no window that stopped at a depth from 0 to 19 may be listed. The comma
  // in the search text ends the number, so looking for depth 2 does not hit depth 20.
  for (int d = 0; d < 20; ++d)
    EXPECT_EQ(count("\"depth\": " + std::to_string(d) + ","), 0u) << d;
  EXPECT_GT(count("\"verdict\": \"accepted\""), 0u);
  // The same run without the option, to show that the recorded windows are visible in the picture
  // and not only in the JSON.
  const ToolRun plain = run({"render", "--quiet", "--cascade", kCascade, "--mode", "detector",
                             portrait, "-o", (dir_ / "p.png").string()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(read_png(dir_ / "n.png").rgb, read_png(dir_ / "p.png").rgb);
}

}  // namespace

namespace {

// A PNG of any colour type and depth; `samples` in the file's own layout.
void write_png_kind(const fs::path& p, std::uint32_t w, std::uint32_t h, std::uint8_t colour_type,
                    std::uint8_t depth, const Bytes& samples,
                    const std::vector<std::array<std::uint8_t, 3>>& palette = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = depth;
  ihdr.color_type = colour_type;
  spng_set_ihdr(ctx, &ihdr);
  // Indexed colour needs its table, and it has to be set before the image is encoded. For other
  // kinds the list is empty and no table is written.
  if (!palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i)
      plte.entries[i] = {palette[i][0], palette[i][1], palette[i][2], 255};
    spng_set_plte(ctx, &plte);
  }
  // The samples go in as they are, without conversion, so their number must fit the colour type
  // and depth exactly.
  ASSERT_EQ(spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE),
            0);
  std::size_t len = 0;
  int err = 0;
  void* png = spng_get_png_buffer(ctx, &len, &err);
  ASSERT_NE(png, nullptr);
  spill(p, png, len);
  free(png);
  spng_ctx_free(ctx);
}

// PNGs of every colour type come in as the 8-bit RGB they show (alpha dropped, 16-bit samples
// to their high byte): with --overlay 0 the output is that RGB.
TEST_F(ToolTest, PngKindsComeInAsTheirRgb) {
  const std::uint32_t w = 40, h = 30;
  const Bytes rgb = make_frame(w, h, 90);
  // Sized by bytes per pixel: one for grey and for an index, two for grey with alpha, four for
  // RGBA and six for three 16-bit samples.
  Bytes grey(w * h), grey_alpha(2 * w * h), rgba(4 * w * h), rgb16(6 * w * h), index(w * h);
  Bytes want_grey(3 * w * h), want_palette(3 * w * h);
  std::vector<std::array<std::uint8_t, 3>> palette;
  // The channels run in different directions and steps, so swapped channels or a wrong index show:
  // entry 15 is (240, 15, 105).
  for (int i = 0; i < 16; ++i)
    palette.push_back({static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 16),
                       static_cast<std::uint8_t>(i * 7)});
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    grey[i] = rgb[3 * i + 1];
    grey_alpha[2 * i] = rgb[3 * i + 1];
    // Alpha changes from pixel to pixel, so a reader that blended it instead of dropping it would
    // give visibly different samples.
    grey_alpha[2 * i + 1] = static_cast<std::uint8_t>(i);
    index[i] = rgb[3 * i] % 16;
    for (int c = 0; c < 3; ++c) {
      rgba[4 * i + c] = rgb[3 * i + c];
      // The encoder takes the samples in the host's order (little-endian here).
      rgb16[6 * i + 2 * c + 1] = rgb[3 * i + c];
      // A varied low byte behind the true high byte, so that a reader using the wrong half would
      // give noise.
      rgb16[6 * i + 2 * c] = static_cast<std::uint8_t>(i * 31 + c);
      want_grey[3 * i + c] = rgb[3 * i + 1];
      want_palette[3 * i + c] = palette[index[i]][c];
    }
    rgba[4 * i + 3] = static_cast<std::uint8_t>(255 - i);
  }
  // The samples and the wanted pictures are held by reference to the buffers above. The slack of 1
  // for 16 bits covers rounding: 0x64ff is 100 when cut to its high byte but 101 when scaled to
  // the nearest value.
  const struct {
    const char* name;
    std::uint8_t colour_type, depth;
    const Bytes& samples;
    const Bytes& want;
    int slack;
  } cases[] = {
      {"grey", SPNG_COLOR_TYPE_GRAYSCALE, 8, grey, want_grey, 0},
      {"grey and alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, grey_alpha, want_grey, 0},
      {"RGBA", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba, rgb, 0},
      {"16-bit RGB", SPNG_COLOR_TYPE_TRUECOLOR, 16, rgb16, rgb, 1},
      {"palette", SPNG_COLOR_TYPE_INDEXED, 8, index, want_palette, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "kind.png", out = dir_ / "out.png";
    // The palette goes only with the indexed kind.
    write_png_kind(in, w, h, c.colour_type, c.depth, c.samples,
                   c.colour_type == SPNG_COLOR_TYPE_INDEXED ? palette
                                                            : std::vector<std::array<std::uint8_t, 3>>{});
    const ToolRun r = run({"render", "--quiet", "--cascade", kCascade, "--overlay", "0",
                           in.string(), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png got = read_png(out);
    // Fatal, since max_difference looks only at the common length and would accept an empty
    // picture.
    ASSERT_EQ(got.rgb.size(), c.want.size());
    EXPECT_LE(max_difference(got.rgb, c.want), c.slack);
  }
}

}  // namespace

namespace {

// An output name ending in .jpg or .jpeg gives a JPEG of the picture, at --quality.
TEST_F(ToolTest, JpegOutputByExtension) {
  const std::uint32_t w = 64, h = 48;
  const Bytes frame = make_frame(w, h, 95);
  const std::string png = (dir_ / "in.png").string();
  write_png_file(png, w, h, frame);
  const Bytes want = reference_.scan(frame, w, h);
  // Carries the last file size from one quality to the next, so the names below have to stay in
  // rising order of quality.
  std::size_t previous_size = 0;
  // The names cover both extensions and an upper-case one, and carry the quality in their second
  // and third characters: "q20.JPG" gives "20".
  for (const char* name : {"q20.JPG", "q60.jpeg", "q95.jpg"}) {
    SCOPED_TRACE(name);
    const std::string quality = std::string(name).substr(1, 2);
    const ToolRun r = run({"render", "--quiet", "--cascade", kCascade, "--quality", quality, png,
                           "-o", (dir_ / name).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = slurp(dir_ / name);
    ASSERT_TRUE(bytes.starts_with("\xff\xd8\xff")) << "a JPEG";
    const Bytes got = decode_jpeg(Bytes(bytes.begin(), bytes.end()), w, h);
    // JPEG is lossy, so the picture is judged by its mean difference per sample. The bound of 12
    // has to hold even at quality 20, while an unrelated picture would lie well above it.
    double error = 0;
    for (std::size_t i = 0; i < got.size(); ++i) error += std::abs(int{got[i]} - int{want[i]});
    EXPECT_LT(error / static_cast<double>(got.size()), 12.0) << "the picture, not another";
    EXPECT_GT(bytes.size(), previous_size) << "higher quality, larger file";
    previous_size = bytes.size();
  }
}

}  // namespace
