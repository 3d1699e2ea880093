// Failure at the C boundary: the thread's last error, and guarded(), which keeps every
// exception inside the library and turns it into the export's failure result.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "common/check.h"

namespace quorvane::lib {

// Clears the calling thread's last error; every export starts with it.
void clear_last_error() noexcept;
// Records `message` as the thread's last error, writes it to standard error as one line
// (unless quiet) and delivers it to an installed log sink at error level. When the message
// cannot be kept, a fixed text stands in for it, so a failed call never looks successful.
void report_error(std::string_view message) noexcept;
// As report_error() for an internal error: the sink gets the condition without the source
// place in its text, and the place as the record's file and line.
void report_internal_error(const common::InternalError& e) noexcept;
// As report_error() for "unexpected error: " followed by `what`.
void report_unexpected_error(const char* what) noexcept;
// The thread's last error, or null when the last call succeeded.
const char* last_error() noexcept;

// Runs `body` for an export: nothing it throws leaves; a failure is reported and `fallback`
// returned instead. The handlers only pass on what they caught: building a message here,
// outside any try, would end the process if memory ran out.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  clear_last_error();
  try {
    return std::forward<F>(body)();
  } catch (const common::InternalError& e) {
    report_internal_error(e);
  } catch (const std::bad_alloc&) {
    report_error("out of memory");
  } catch (const std::exception& e) {
    report_unexpected_error(e.what());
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
