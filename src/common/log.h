// The process-wide log sink a host installs, and the QV_LOG macros that write records to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvane::common {

// Severity of a log record; a record is delivered when its level is at most the maximum.
enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets: the module that wrote a record.
inline constexpr std::string_view kTargetLib = "quorvane_lib";
inline constexpr std::string_view kTargetTindrel = "quorvane_lib::tindrel";

// Receives one record. `target`, `file` and `message` are NUL-terminated and live only for the
// duration of the call.
using LogSinkFn = void (*)(void* user_data, int level, const char* target, const char* file,
                           std::uint32_t line, const char* message);

// Installs the process-wide sink and maximum level. A null sink turns logging off whatever the
// level. The library never calls this on its own.
void set_log_sink(LogSinkFn fn, void* user_data, LogLevel max_level);

// The current maximum level (Off until a host installs a sink).
LogLevel log_max_level() noexcept;

inline bool log_enabled(LogLevel level) noexcept {
  return level != LogLevel::Off && static_cast<int>(level) <= static_cast<int>(log_max_level());
}

// Delivers one record to the sink, if one is installed and the level is enabled.
void log_write(LogLevel level, std::string_view target, const char* file, int line,
               const std::string& message);

}  // namespace quorvane::common

// Logs the streamed message at `level`; the message is only built when the level is enabled.
#define QV_LOG(level, target, msg)                                                           \
  do {                                                                                       \
    if (::quorvane::common::log_enabled(level)) {                                            \
      std::ostringstream qv_log_os_;                                                         \
      qv_log_os_ << msg;                                                                     \
      ::quorvane::common::log_write(level, target, __FILE__, __LINE__, qv_log_os_.str());    \
    }                                                                                        \
  } while (false)

#define QV_LOG_INFO(target, msg) QV_LOG(::quorvane::common::LogLevel::Info, target, msg)
