// The log sink: off until one is installed, messages built only for enabled levels, records
// delivered with their target and place.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::common {
namespace {

struct Record {
  int level;
  std::string target, file, message;
  std::uint32_t line;
};

void collect(void* user, int level, const char* target, const char* file, std::uint32_t line,
             const char* message) {
  static_cast<std::vector<Record>*>(user)->push_back({level, target, file, message, line});
}

// Counts how often a message was built.
struct Counted {
  int* n;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  ++*c.n;
  return os << "x";
}

TEST(LogTest, OffByDefaultAndBuildsNothing) {
  EXPECT_EQ(log_max_level(), LogLevel::Off);
  int built = 0;
  QV_LOG_INFO(kTargetLib, Counted{&built});
  EXPECT_EQ(built, 0);
}

TEST(LogTest, DeliversEnabledRecordsWithTheirPlace) {
  std::vector<Record> got;
  set_log_sink(&collect, &got, LogLevel::Info);
  int built = 0;
  QV_LOG_INFO(kTargetTindrel, "n = " << 42);
  QV_LOG(LogLevel::Debug, kTargetLib, Counted{&built});
  set_log_sink(nullptr, nullptr, LogLevel::Trace);
  QV_LOG_INFO(kTargetLib, "dropped");
  EXPECT_EQ(built, 0) << "a disabled level formats nothing";
  EXPECT_EQ(log_max_level(), LogLevel::Off) << "no sink means off";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, static_cast<int>(LogLevel::Info));
  EXPECT_EQ(got[0].target, "quorvane_lib::tindrel");
  EXPECT_EQ(got[0].message, "n = 42");
  EXPECT_EQ(got[0].file, "tests/common/log_test.cpp");
  EXPECT_GT(got[0].line, 0u);
}

}  // namespace
}  // namespace quorvane::common
