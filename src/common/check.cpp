#include "common/check.h"

#include <string>

namespace quorvane::common {

InternalError::InternalError(const std::string& condition, const char* file, int line)
    : message_(condition + " (" + file + ":" + std::to_string(line) + ")") {}

void throw_out_of_memory(std::size_t bytes, const char* file, int line) {
  throw InternalError("out of memory: cannot allocate " + std::to_string(bytes) + " bytes", file,
                      line);
}

}  // namespace quorvane::common
