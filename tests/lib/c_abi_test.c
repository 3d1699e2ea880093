/* The library's ABI exercised from C, through the public header only. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvane/quorvane.h"

static int failures = 0;
static const char* data_dir;
static const char* opencv_dir;

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Captures what a stretch of code writes to one file descriptor. */
typedef struct {
  int fd, saved;
  FILE* tmp;
} Capture;

static void capture_begin(Capture* c, int fd) {
  fflush(NULL);
  c->fd = fd;
  c->tmp = tmpfile();
  c->saved = dup(fd);
  dup2(fileno(c->tmp), fd);
}

/* Ends the capture and returns what was written (caller frees). */
static char* capture_end(Capture* c) {
  fflush(NULL);
  dup2(c->saved, c->fd);
  close(c->saved);
  long n = ftell(c->tmp);
  char* text = calloc((size_t)n + 1, 1);
  rewind(c->tmp);
  if (n > 0 && fread(text, 1, (size_t)n, c->tmp) != (size_t)n) text[0] = 0;
  fclose(c->tmp);
  return text;
}

static int count_lines(const char* s) {
  int n = 0;
  for (; *s; ++s) n += *s == '\n';
  return n;
}

static void test_probe(void) {
  const struct {
    int32_t in, out;
  } cases[] = {{21, 42}, {-5, -10}, {0, 0}, {1073741824, INT32_MIN}, {INT32_MAX, -2}, {INT32_MIN, 0}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT(test(cases[i].in) == cases[i].out);
  EXPECT(quorvane_last_error() == NULL);
  EXPECT(strcmp(quorvane_version(), QUORVANE_VERSION_STRING) == 0);
}

/* Calls classifier_new(path) and checks it fails with `want` in the message, printing `out`. */
static void expect_load_failure(const char* path, const char* want, const char* out) {
  Capture err, std_out;
  capture_begin(&err, 2);
  capture_begin(&std_out, 1);
  HaarClassifier* h = classifier_new(path);
  char* o = capture_end(&std_out);
  char* e = capture_end(&err);
  EXPECT(h == NULL);
  const char* msg = quorvane_last_error();
  EXPECT(msg != NULL);
  if (msg) {
    if (!strstr(msg, want)) fprintf(stderr, "message \"%s\" lacks \"%s\"\n", msg, want);
    EXPECT(strstr(msg, want) != NULL);
    EXPECT(strstr(e, msg) != NULL);      /* the same message went to standard error */
    EXPECT(strstr(msg, ".cpp:") != NULL); /* with its source file and line */
  }
  EXPECT(count_lines(e) == 1);
  if (strcmp(o, out) != 0) fprintf(stderr, "stdout \"%s\", expected \"%s\"\n", o, out);
  EXPECT(strcmp(o, out) == 0);
  free(o);
  free(e);
}

static void test_load(void) {
  expect_load_failure(NULL, "assertion failed: !s.is_null()", "");
  expect_load_failure("caf\xe9.xml", "not valid UTF-8", "");
  expect_load_failure("", "cannot open", "Using cascade file: \n");

  char path[4096];
  snprintf(path, sizeof path, "%s/haarcascades/haarcascade_frontalface_default.xml", opencv_dir);
  Capture out;
  capture_begin(&out, 1);
  HaarClassifier* a = classifier_new(path);
  HaarClassifier* b = classifier_new(path);
  char* o = capture_end(&out);
  EXPECT(a != NULL && b != NULL && a != b);
  EXPECT(quorvane_last_error() == NULL);
  char want[8300];
  snprintf(want, sizeof want, "Using cascade file: %s\nUsing cascade file: %s\n", path, path);
  EXPECT(strcmp(o, want) == 0);
  free(o);

  /* A failure afterwards leaves earlier handles alone, and success clears the error. */
  expect_load_failure("/nonexistent/x.xml", "cannot open", "Using cascade file: /nonexistent/x.xml\n");
  EXPECT(test(1) == 2 && quorvane_last_error() == NULL);
  quorvane_classifier_free(a);
  quorvane_classifier_free(b);
  quorvane_classifier_free(NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DATA_DIR OPENCV_DIR\n", argv[0]);
    return 2;
  }
  data_dir = argv[1];
  opencv_dir = argv[2];
  test_probe();
  test_load();
  if (failures) fprintf(stderr, "%d expectation(s) failed\n", failures);
  return failures ? 1 : 0;
}
