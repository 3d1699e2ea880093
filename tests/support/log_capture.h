// Collects the library's log records while it lives (information level and above), for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quorvane::testing {

struct LogRecord {
  int level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // The sink is given this object's address, which is why copying is deleted.
  LogCapture() { common::set_log_sink(&LogCapture::collect, this, common::LogLevel::Info); }
  // Leaves logging off instead of restoring an earlier sink, so captures should not overlap.
  ~LogCapture() { common::set_log_sink(nullptr, nullptr, common::LogLevel::Off); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so a caller can walk it while further records arrive.
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  static void collect(void* self, int level, const char* target, const char*, std::uint32_t,
                      const char* message) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mutex_);
    // Target and message become strings here, so records do not depend on the caller's buffers.
    c->records_.push_back({level, target, message});
  }

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace quorvane::testing
