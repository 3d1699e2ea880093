// The thread's last error and the one place where a failure becomes the C behaviour.
#include "lib/boundary.h"

#include <string>

#include "common/console.h"
#include "common/log.h"

namespace quorvane::lib {
namespace {

// Stands in for a message that could not be copied (memory ran out while reporting).
constexpr const char* kUnkeptMessage = "the call failed; its message could not be kept (out of memory)";

struct LastError {
  const char* text = nullptr;  // null, message.c_str() or kUnkeptMessage
  std::string message;
};

thread_local LastError t_last_error;

// Each step on its own, so that one failing step leaves the others done.
void report(std::string_view prefix, std::string_view message, std::string_view reason,
            const char* file, int line) noexcept {
  LastError& last = t_last_error;
  try {
    last.message.assign(prefix);
    last.message.append(message);
    last.text = last.message.c_str();
  } catch (...) {
    last.text = kUnkeptMessage;
  }
  try {
    std::string out = "quorvane: ";
    out += last.text;
    common::print_error_line(out);
  } catch (...) {
  }
  try {
    if (common::log_enabled(common::LogLevel::Error)) {
      std::string text(prefix);
      text += reason;
      common::log_write(common::LogLevel::Error, common::kTargetLib, file, line, text);
    }
  } catch (...) {
  }
}

}  // namespace

void clear_last_error() noexcept { t_last_error.text = nullptr; }

void report_error(std::string_view message) noexcept {
  report({}, message, message, __FILE__, __LINE__);
}

void report_internal_error(const common::InternalError& e) noexcept {
  report({}, e.what(), e.condition(), e.file(), e.line());
}

void report_unexpected_error(const char* what) noexcept {
  report("unexpected error: ", what, what, __FILE__, __LINE__);
}

const char* last_error() noexcept { return t_last_error.text; }

}  // namespace quorvane::lib
