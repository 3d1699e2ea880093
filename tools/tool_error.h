// How the tool's commands fail: one exception type that main() turns into one line on standard
// error and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane::tool {

inline constexpr int kExitFailure = 1;  // the work could not be done
inline constexpr int kExitUsage = 2;    // the command line is wrong

class ToolError : public std::runtime_error {
 public:
  // `already_reported` marks a failure whose line the library has written to standard error
  // itself, so main() adds nothing but the exit status.
  ToolError(const std::string& message, int exit_code = kExitFailure, bool already_reported = false)
      : std::runtime_error(message), exit_code_(exit_code), already_reported_(already_reported) {}

  int exit_code() const noexcept { return exit_code_; }
  bool already_reported() const noexcept { return already_reported_; }

 private:
  int exit_code_;
  bool already_reported_;
};

// A wrong command line: reported with a pointer to the command's --help.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& message) : ToolError(message, kExitUsage) {}
};

}  // namespace quorvane::tool
