#pragma once

#include <string_view>

namespace quorvane::common {

// Writes `text` and a line feed to standard output in one write, then flushes, so lines from
// concurrent calls never interleave within a line.
void print_line(std::string_view text);

// Writes `text` and a line feed to standard error in one write.
void print_error_line(std::string_view text);

}  // namespace quorvane::common
