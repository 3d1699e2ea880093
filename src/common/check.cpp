// The internal error's message, and the out-of-memory error that names its size.
#include "common/check.h"

#include <utility>

namespace quorvane::common {

InternalError::InternalError(std::string condition, const char* file, int line)
    : condition_(std::move(condition)), file_(file), line_(line) {
  message_ = condition_ + " (" + file_ + ":" + std::to_string(line_) + ")";
}

void throw_out_of_memory(std::size_t bytes, const char* file, int line) {
  throw InternalError("out of memory: cannot allocate " + std::to_string(bytes) + " bytes", file,
                      line);
}

}  // namespace quorvane::common
