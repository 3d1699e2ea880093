// Quiet mode: the library's lines leave standard output and standard error and reach the log sink.
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace quorvane::common {
namespace {

struct Record {
  int level;
  std::string target, file, message;
};

void collect(void* user, int level, const char* target, const char* file, std::uint32_t,
             const char* message) {
  static_cast<std::vector<Record>*>(user)->push_back({level, target, file, message});
}

// Quiet mode moves the lines from the streams to the sink; the default leaves the sink alone.
TEST(ConsoleTest, QuietModeRoutesLinesToTheSink) {
  std::vector<Record> got;
  set_log_sink(&collect, &got, LogLevel::Info);
  const struct {
    bool quiet;
    std::string out, err;
    std::size_t records;
  } cases[] = {{false, "shown\n", "warned\n", 0}, {true, "", "", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet);
    got.clear();
    set_quiet(c.quiet);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    print_line("shown", kTargetTindrel);
    print_error_line("warned");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    ASSERT_EQ(got.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(got[0].level, static_cast<int>(LogLevel::Info));
      EXPECT_EQ(got[0].target, "quorvane_lib::tindrel");
      EXPECT_EQ(got[0].file, "tests/common/console_test.cpp");
      EXPECT_EQ(got[0].message, "shown");
    }
  }
  set_quiet(false);
  set_log_sink(nullptr, nullptr, LogLevel::Off);
}

}  // namespace
}  // namespace quorvane::common
