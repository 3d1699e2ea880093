// Reading a whole regular file into memory, with failures that name the file.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::common {

// The bytes of the regular file at `path`. Fails with an internal error naming `what` (as in
// "cannot open <what> file \"PATH\": reason") when it cannot be opened, is not a regular file
// (a FIFO, a device, a directory: never waited on) or cannot be read, and with an
// out-of-memory error naming the size when its contents do not fit.
std::string read_regular_file(const std::string& path, std::string_view what);

}  // namespace quorvane::common
