// Checks that a call stops with an internal error whose message says what went wrong.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <utility>

#include "common/check.h"

namespace quorvane::testing {

// Expects `fn()` to throw common::InternalError with `text` somewhere in its message; a
// failure names the line that called this.
template <class Fn>
void expect_internal_error(Fn&& fn, const std::string& text,
                           std::source_location where = std::source_location::current()) {
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                     "expect_internal_error");
  EXPECT_THAT(std::forward<Fn>(fn),
              ::testing::ThrowsMessage<common::InternalError>(::testing::HasSubstr(text)));
}

}  // namespace quorvane::testing
