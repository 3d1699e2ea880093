// The internal error and the QV_CHECK macros that raise it with the condition, file and line.
#pragma once

#include <cstddef>
#include <exception>
#include <sstream>
#include <string>

namespace quorvane::common {

// An internal error: a condition that must hold inside an operation did not. It carries
// the failed condition and the place where it was found; the exported functions turn it
// into their error result, so it never reaches the host as an exception.
class InternalError : public std::exception {
 public:
  InternalError(std::string condition, const char* file, int line);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& condition() const noexcept { return condition_; }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string condition_;
  const char* file_;
  int line_;
  std::string message_;
};

// Throws InternalError for an allocation of `bytes` that failed or cannot be represented.
[[noreturn]] void throw_out_of_memory(std::size_t bytes, const char* file, int line);

}  // namespace quorvane::common

// Fails the current operation with an internal error naming the condition when it is false.
#define QV_CHECK(cond)                                                                      \
  do {                                                                                      \
    if (!(cond)) [[unlikely]]                                                               \
      throw ::quorvane::common::InternalError("assertion failed: " #cond, __FILE__, __LINE__); \
  } while (false)

// Like QV_CHECK, with a message built by streaming `msg` (for example `"x = " << x`).
#define QV_CHECK_MSG(cond, msg)                                                  \
  do {                                                                           \
    if (!(cond)) [[unlikely]] {                                                  \
      std::ostringstream qv_check_os_;                                           \
      qv_check_os_ << msg;                                                       \
      throw ::quorvane::common::InternalError(qv_check_os_.str(), __FILE__, __LINE__); \
    }                                                                            \
  } while (false)

// Fails the current operation unconditionally with the streamed message.
#define QV_FAIL(msg) QV_CHECK_MSG(false, msg)
