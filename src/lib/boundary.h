#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/check.h"
#include "common/console.h"

namespace quorvane::lib {

// Clears the calling thread's last error; every export starts with it.
void clear_last_error() noexcept;
// Records `message` as the thread's last error and writes it to standard error as one line.
void report_error(const std::string& message) noexcept;
// The thread's last error, or null when the last call succeeded.
const char* last_error() noexcept;

// Runs `body` for an export: nothing it throws leaves; a failure is reported and `fallback`
// returned instead.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  clear_last_error();
  try {
    return std::forward<F>(body)();
  } catch (const common::InternalError& e) {
    report_error(e.what());
  } catch (const std::bad_alloc&) {
    report_error("out of memory");
  } catch (const std::exception& e) {
    report_error(std::string("unexpected error: ") + e.what());
  } catch (...) {
    report_error("unexpected error");
  }
  return fallback;
}

template <class F>
void guarded_void(F&& body) noexcept {
  guarded(0, [&] {
    std::forward<F>(body)();
    return 0;
  });
}

}  // namespace quorvane::lib
