#include "cli_options.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "heatmap_scanner.h"
#include "quorvane/quorvane.h"
#include "tool_error.h"

namespace quorvane::tool {

bool ArgCursor::next() {
  inline_value_.reset();
  if (index_ >= args_.size()) return false;
  const std::string_view arg = args_[index_++];
  if (!options_ended_ && arg == "--") {
    options_ended_ = true;
    return next();
  }
  is_option_ = !options_ended_ && arg.size() > 1 && arg[0] == '-';
  name_ = arg;
  if (is_option_ && arg.starts_with("--")) {
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name_ = arg.substr(0, eq);
      inline_value_ = arg.substr(eq + 1);
    }
  }
  return true;
}

std::string_view ArgCursor::value() {
  if (inline_value_) return *inline_value_;
  if (index_ >= args_.size()) throw UsageError("option " + std::string(name_) + " needs a value");
  return args_[index_++];
}

void ArgCursor::no_value() const {
  if (inline_value_) throw UsageError("option " + std::string(name_) + " takes no value");
}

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
  if (ec != std::errc{} || end != text.data() + text.size() || !(v >= 0.0 && v <= 1.0)) {
    throw UsageError(std::string(option) + " wants a number from 0 to 1, not \"" +
                     std::string(text) + "\"");
  }
  return v;
}

FrameSize parse_frame_size(std::string_view option, std::string_view text) {
  const auto bad = [&] {
    return UsageError(std::string(option) + " wants WIDTHxHEIGHT with sides from 1 to " +
                      std::to_string(kMaxSide) + ", such as 640x480, not \"" + std::string(text) +
                      "\"");
  };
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
  for (const auto& p : kPalettes)
    if (p.name == text) return p.value;
  throw UsageError(std::string(option) + " wants plasma, viridis, nipy_spectral or binary, not \"" +
                   std::string(text) + "\"");
}

unsigned default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

bool parse_shared_option(ArgCursor& arg, std::string_view name, ScanSettings& scan,
                         unsigned& jobs, bool& log) {
  if (name == "--min-face-factor") {
    scan.min_face_factor =
        static_cast<std::uint32_t>(parse_integer(name, arg.value(), 1, UINT32_MAX));
  } else if (name == "--palette") {
    scan.palette = parse_palette(name, arg.value());
  } else if (name == "--overlay") {
    scan.overlay = parse_fraction(name, arg.value());
  } else if (name == "-j" || name == "--jobs") {
    jobs = static_cast<unsigned>(parse_integer(name, arg.value(), 1, 1024));
  } else if (name == "--log") {
    arg.no_value();
    log = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvane::tool
