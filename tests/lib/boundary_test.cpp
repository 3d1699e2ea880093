// The C boundary's failure path when memory runs out while a failure is being reported.
#include "lib/boundary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "common/check.h"

namespace {

// While set, every operator new of this thread fails, as when memory runs out.
thread_local bool t_fail_allocations = false;

}  // namespace

void* operator new(std::size_t n) {
  if (t_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane::lib {
namespace {

struct FailureCase {
  const char* name;
  // Throws the failure; with `starve`, allocation fails from the moment it throws.
  void (*raise)(bool starve);
  const char* message;  // the last error when memory is available
};

const FailureCase kCases[] = {
    {"internal error",
     [](bool starve) {
       common::InternalError e("a condition", "src/x.cpp", 7);
       t_fail_allocations = starve;
       throw e;
     },
     "a condition (src/x.cpp:7)"},
    {"std::exception",
     [](bool starve) {
       std::runtime_error e("boom");
       t_fail_allocations = starve;
       throw e;
     },
     "unexpected error: boom"},
        {"bad_alloc",
     [](bool starve) {
       t_fail_allocations = starve;
       throw std::bad_alloc();
     },
     "out of memory"},
    {"anything else",
     [](bool starve) {
       t_fail_allocations = starve;
       throw 42;
     },
     "unexpected error"},
};

int run_guarded(const FailureCase& c, bool starve) {
  const int got = guarded(-1, [&] {
    c.raise(starve);
    return 0;
  });
  t_fail_allocations = false;
  return got;
}

TEST(BoundaryTest, AFailureStaysVisibleWhenItsMessageCannotBeKept) {
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_guarded(c, false), -1);
    ASSERT_NE(last_error(), nullptr);
    EXPECT_EQ(std::string(last_error()), c.message);
    // Reporting must neither end the process nor leave the failed call looking successful.
    EXPECT_EQ(run_guarded(c, true), -1);
    EXPECT_NE(last_error(), nullptr);
    clear_last_error();
    EXPECT_EQ(last_error(), nullptr);
  }
}

}  // namespace
}  // namespace quorvane::lib
