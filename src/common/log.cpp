// The process-wide log sink: installed under a lock, read without one.
#include "common/log.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::common {
namespace {

struct Sink {
  LogSinkFn fn;
  void* user_data;
};

// Readers load the pointer without a lock. A replaced sink is kept alive for the life of the
// process so that a record being delivered on another thread never reads freed memory.
std::atomic<const Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};

std::mutex& retired_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<Sink>>& retired() {
  static std::vector<std::unique_ptr<Sink>> v;
  return v;
}

}  // namespace

void set_log_sink(LogSinkFn fn, void* user_data, LogLevel max_level) {
  const std::lock_guard lock(retired_mutex());
  if (fn == nullptr) {
    g_max_level.store(static_cast<int>(LogLevel::Off), std::memory_order_release);
    g_sink.store(nullptr, std::memory_order_release);
    return;
  }
  auto sink = std::make_unique<Sink>(Sink{fn, user_data});
  g_sink.store(sink.get(), std::memory_order_release);
  retired().push_back(std::move(sink));
  g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
}

LogLevel log_max_level() noexcept {
  return static_cast<LogLevel>(g_max_level.load(std::memory_order_acquire));
}

void log_write(LogLevel level, std::string_view target, const char* file, int line,
               const std::string& message) {
  if (!log_enabled(level)) return;
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  const std::string target_z(target);
  sink->fn(sink->user_data, static_cast<int>(level), target_z.c_str(), file,
           static_cast<std::uint32_t>(line), message.c_str());
}

}  // namespace quorvane::common
