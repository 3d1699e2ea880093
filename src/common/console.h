// The library's own lines: whole lines on standard output or standard error, or to the log
// sink in quiet mode.
#pragma once

#include <source_location>
#include <string_view>

#include "common/log.h"

namespace quorvane::common {

// Quiet mode, process-wide and off initially: the library's lines then go to the log sink
// instead of standard output and standard error.
void set_quiet(bool quiet) noexcept;
bool quiet() noexcept;

// Writes `text` and a line feed to standard output in one write, then flushes, so lines from
// concurrent calls never interleave within a line. In quiet mode the line goes to the log sink
// at information level instead, with `target` and the caller's place.
void print_line(std::string_view text, std::string_view target = kTargetLib,
                std::source_location where = std::source_location::current());

// Writes `text` and a line feed to standard error in one write (nothing in quiet mode).
void print_error_line(std::string_view text);

}  // namespace quorvane::common
