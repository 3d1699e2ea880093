/* The expectation macro of the C tests: a failed one is reported with its place and counted. */
#ifndef QUORVANE_TESTS_C_EXPECT_H_
#define QUORVANE_TESTS_C_EXPECT_H_

#include <stdio.h>

/* The number of failed expectations; the test's main returns nonzero when it is not 0. */
static int failures = 0;

#define EXPECT(cond)                                                                 \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                    \
    }                                                                                \
  } while (0)

#endif /* QUORVANE_TESTS_C_EXPECT_H_ */
