#include "lib/boundary.h"

namespace quorvane::lib {
namespace {

struct LastError {
  bool set = false;
  std::string message;
};

thread_local LastError t_last_error;

}  // namespace

void clear_last_error() noexcept { t_last_error.set = false; }

void report_error(const std::string& message) noexcept {
  try {
    common::print_error_line("quorvane: " + message);
    t_last_error.message = message;
    t_last_error.set = true;
  } catch (...) {
    // Out of memory while reporting: keep a fixed text rather than throw from here.
    t_last_error.set = false;
  }
}

const char* last_error() noexcept {
  return t_last_error.set ? t_last_error.message.c_str() : nullptr;
}

}  // namespace quorvane::lib
