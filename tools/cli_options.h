// Command-line parsing shared by the subcommands: option splitting and value parsers that
// throw UsageError with the option's name in the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "heatmap_scanner.h"

namespace quorvane::tool {

// Walks a subcommand's arguments: options "--name value", "--name=value", short "-x value",
// and positional arguments; "--" ends the options.
class ArgCursor {
 public:
  explicit ArgCursor(std::span<char* const> args) : args_(args) {}

  // Advances to the next argument; false at the end.
  bool next();
  // True when the current argument is an option (and not a positional one).
  bool is_option() const { return is_option_; }
  // The option's name without any "=value" part, or the positional argument.
  std::string_view name() const { return name_; }
  // The option's value: the part after "=", or else the next argument.
  std::string_view value();
  // Fails for an option given as "--name=value" that takes no value.
  void no_value() const;

 private:
  std::span<char* const> args_;
  std::size_t index_ = 0;
  bool options_ended_ = false;
  bool is_option_ = false;
  std::string_view name_;
  std::optional<std::string_view> inline_value_;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest frame side the tool accepts, for both decoded images and --size.
inline constexpr std::uint32_t kMaxSide = 65535;

// An integer in [min, max]; `option` names it in the error.
std::uint64_t parse_integer(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max);
// A real number in [0, 1].
double parse_fraction(std::string_view option, std::string_view text);
// "WxH" with both sides in 1…kMaxSide.
FrameSize parse_frame_size(std::string_view option, std::string_view text);
// A palette name: plasma, viridis, nipy_spectral or binary, as a QUORVANE_PALETTE_* value.
int parse_palette(std::string_view option, std::string_view text);

// The default for --jobs: the number of cores, at least 1.
unsigned default_jobs();

// The options render and stream share.
struct SharedOptions {
  ScanSettings scan;
  unsigned jobs = 0;  // 0: default_jobs()
  bool log = false;
  bool quiet = false;
  std::optional<std::string> raw;         // --raw FILE
  std::optional<std::string> detections;  // --detections FILE
};

// Parses one of the shared options (--min-face-factor, --palette, --overlay, --jobs, --log,
// --quiet, --threads, --mode, --scale-factor, --view, --stages, --range, --zero-centre,
// --boxes, --raw, --detections). Returns false when `name` is none of them.
bool parse_shared_option(ArgCursor& arg, std::string_view name, SharedOptions& o);

// Checks the shared options against each other once all are parsed; fills in defaults.
void finish_shared_options(SharedOptions& o);

// Refuses --difference without --compare, and what --compare cannot go with.
void check_compare_options(bool compare, bool difference, const SharedOptions& o);

// The help lines of the shared options.
extern const char* const kSharedHelp;

}  // namespace quorvane::tool
