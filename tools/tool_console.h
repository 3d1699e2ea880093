// The tool's standard error: every line goes through here, so that a progress line drawn on a
// terminal is cleared before any other line is written. Also the tool's end of the library's
// output, which runs in quiet mode: its lines come to a log sink installed here.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quorvane::tool {

// Writes `line` and a line feed to standard error, clearing a progress line first.
void error_line(std::string_view line);

// Draws `text` as the progress line, in place of the previous one.
void progress_line(std::string_view text);

// Ends the progress line with a line feed, leaving it on the screen.
void end_progress();

struct LibraryOutput {
  // The library's records, errors with their source place, as "target: message" lines.
  bool log = false;
  // Where "Using cascade file: …" goes; null drops it (--quiet).
  std::FILE* load_lines = stdout;
};

// Puts the library in quiet mode and installs the sink that routes its lines as `output` says.
void route_library_output(LibraryOutput output);

// Forgets the calling thread's last library failure; call before each library call.
void clear_library_reason();
// The reason the library gave for the calling thread's last failure, without its source place.
std::string library_reason();

}  // namespace quorvane::tool
