// The tool's standard error under one lock, a progress line cleared before any other line, and
// the log sink that takes the library's lines and keeps a failure's reason.
#include "tool_console.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "quorvane/quorvane.h"

namespace quorvane::tool {
namespace {

std::mutex g_mutex;
bool g_progress_shown = false;
LibraryOutput g_output;

thread_local std::string t_reason;
thread_local bool t_failed = false;

void write_locked(std::FILE* f, std::string_view line) {
  if (g_progress_shown && (f == stderr || f == stdout)) {
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void sink(void*, int level, const char* target, const char* file, std::uint32_t line,
          const char* message) {
  if (level == QUORVANE_LOG_ERROR) {
    // Several records of one failure never come; the first one is its reason.
    if (!t_failed) {
      t_reason = message;
      t_failed = true;
    }
    if (g_output.log) {
      const std::lock_guard lock(g_mutex);
      write_locked(stderr, std::string(target) + ": " + message + " (" + file + ":" +
                               std::to_string(line) + ")");
    }
    return;
  }
  if (std::strncmp(message, "Using cascade file: ", 20) == 0) {
    if (g_output.load_lines != nullptr) {
      const std::lock_guard lock(g_mutex);
      write_locked(g_output.load_lines, message);
    }
    return;
  }
  if (g_output.log) {
    const std::lock_guard lock(g_mutex);
    write_locked(stderr, std::string(target) + ": " + message);
  }
}

}  // namespace

void error_line(std::string_view line) {
  const std::lock_guard lock(g_mutex);
  write_locked(stderr, line);
}

void progress_line(std::string_view text) {
  const std::lock_guard lock(g_mutex);
  std::fputc('\r', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  g_progress_shown = true;
}

void end_progress() {
  const std::lock_guard lock(g_mutex);
  if (g_progress_shown) std::fputc('\n', stderr);
  std::fflush(stderr);
  g_progress_shown = false;
}

void route_library_output(LibraryOutput output) {
  {
    const std::lock_guard lock(g_mutex);
    g_output = output;
  }
  quorvane_set_quiet(true);
  quorvane_set_log_sink(&sink, nullptr, QUORVANE_LOG_INFO);
}

void clear_library_reason() {
  t_failed = false;
  t_reason.clear();
}

std::string library_reason() {
  if (t_failed) return t_reason;
  // No record came (a sink should always get one): the message without its " (file:line)".
  const char* e = quorvane_last_error();
  if (e == nullptr) return "unknown failure";
  std::string text = e;
  if (text.ends_with(")")) {
    if (const auto open = text.rfind(" ("); open != std::string::npos) text.resize(open);
  }
  return text;
}

}  // namespace quorvane::tool
