// The library's own lines: whole lines on standard output or standard error, or to the log
// sink in quiet mode.
#include "common/console.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace quorvane::common {
namespace {

std::atomic<bool> g_quiet{false};

void write_line(std::FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

void set_quiet(bool quiet) noexcept { g_quiet.store(quiet, std::memory_order_relaxed); }
bool quiet() noexcept { return g_quiet.load(std::memory_order_relaxed); }

void print_line(std::string_view text, std::string_view target, std::source_location where) {
  if (!quiet()) {
    write_line(stdout, text);
    return;
  }
  if (log_enabled(LogLevel::Info))
    log_write(LogLevel::Info, target, where.file_name(), static_cast<int>(where.line()),
              std::string(text));
}

void print_error_line(std::string_view text) {
  if (!quiet()) write_line(stderr, text);
}

}  // namespace quorvane::common
