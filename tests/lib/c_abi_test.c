/* The library's ABI exercised from C, through the public header only. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvane/quorvane.h"
#include "c_expect.h"
#include "png_read.h"
#include "test_frame.h"

static const char* data_dir;
static const char* opencv_dir;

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

/* ---- scan_image ---- */

enum { W = 640, H = 480, FRAME = 3 * W * H };

static int file_exists(const char* path) { return access(path, F_OK) == 0; }

static int png_equals_frame(const char* path, const uint8_t* frame) {
  uint32_t w = 0, h = 0;
  uint8_t* pixels = read_png_rgb(path, &w, &h);
  const int same = pixels && w == W && h == H && memcmp(pixels, frame, FRAME) == 0;
  free(pixels);
  return same;
}

static HaarClassifier* load_face(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s/haarcascades/haarcascade_frontalface_default.xml", opencv_dir);
  Capture out;
  capture_begin(&out, 1);
  HaarClassifier* h = classifier_new(path);
  free(capture_end(&out));
  return h;
}

/* Runs scan_image with stdout captured; returns what it printed (caller frees). */
static char* scan_capturing(HaarClassifier* h, size_t w, size_t hh, const uint8_t* in, uint8_t* out,
                            size_t len, size_t factor, bool debug) {
  Capture c, e;
  capture_begin(&c, 1);
  capture_begin(&e, 2);
  scan_image(h, w, hh, in, out, len, factor, debug);
  free(capture_end(&e));
  return capture_end(&c);
}

static void test_scan(void) {
  HaarClassifier* face = load_face();
  EXPECT(face != NULL);
  uint8_t* frame = malloc(FRAME + 1);
  uint8_t* out = malloc(FRAME + 1);
  uint8_t* ref = malloc(FRAME + 1);
  fill_test_frame(frame, W, H, 1);
  frame[FRAME] = 0x5A;

  /* Null arguments: no effect at all, not even a dump number. */
  memset(out, 0xEE, FRAME + 1);
  const struct {
    HaarClassifier* h;
    const uint8_t* in;
    uint8_t* out;
  } nulls[] = {{NULL, frame, out}, {face, NULL, out}, {face, frame, NULL}};
  for (size_t i = 0; i < 3; ++i) {
    char* printed = scan_capturing(nulls[i].h, W, H, nulls[i].in, nulls[i].out, FRAME, 4, true);
    EXPECT(printed[0] == 0);
    free(printed);
    EXPECT(quorvane_last_error() == NULL);
  }
  EXPECT(out[0] == 0xEE && out[FRAME - 1] == 0xEE);

  /* One byte short: an error, the buffer untouched, nothing printed, no dump number used. */
  char* printed = scan_capturing(face, W, H, frame, out, FRAME - 1, 4, true);
  EXPECT(printed[0] == 0);
  free(printed);
  EXPECT(quorvane_last_error() != NULL && strstr(quorvane_last_error(), "too small"));
  EXPECT(out[0] == 0xEE && out[FRAME - 2] == 0xEE);

  /* Exact length: the whole buffer is written. */
  printed = scan_capturing(face, W, H, frame, ref, FRAME, 4, false);
  EXPECT(printed[0] == 0);
  free(printed);
  EXPECT(quorvane_last_error() == NULL);

  /* Three debug calls: /tmp/last_frame1.png … 3, each announced; one byte longer still dumps
   * the frame and leaves the extra byte alone. */
  for (int n = 1; n <= 3; ++n) {
    char name[64], line[96];
    snprintf(name, sizeof name, "/tmp/last_frame%d.png", n);
    snprintf(line, sizeof line, "Saving debug! %s\n", name);
    remove(name);
    fill_test_frame(frame, W, H, (unsigned)n);
    memset(out, 0xEE, FRAME + 1);
    const size_t len = n == 2 ? FRAME + 1 : FRAME;
    printed = scan_capturing(face, W, H, frame, out, len, 8, true);
    EXPECT(strcmp(printed, line) == 0);
    free(printed);
    EXPECT(quorvane_last_error() == NULL);
    EXPECT(file_exists(name));
    EXPECT(png_equals_frame(name, frame));
    EXPECT(out[FRAME] == 0xEE);
  }

  /* input == buffer: the frame is copied before anything is written. */
  fill_test_frame(frame, W, H, 1);
  memcpy(out, frame, FRAME);
  scan_image(face, W, H, out, out, FRAME, 4, false);
  EXPECT(memcmp(out, ref, FRAME) == 0);

  /* Only the low 32 bits of width, height and the factor count. */
  if (sizeof(size_t) == 8) {
    memset(out, 0, FRAME);
    scan_image(face, (size_t)W + ((size_t)1 << 32), (size_t)H + ((size_t)1 << 32), frame, out,
               FRAME, 4 + ((size_t)1 << 32), false);
    EXPECT(quorvane_last_error() == NULL);
    EXPECT(memcmp(out, ref, FRAME) == 0);
  }

  /* Factors that cannot scan fail cleanly and leave the buffer alone. */
  const size_t bad_factors[] = {0, sizeof(size_t) == 8 ? ((size_t)1 << 32) : 0, 1000};
  for (size_t i = 0; i < 3; ++i) {
    memset(out, 0xEE, FRAME);
    printed = scan_capturing(face, W, H, frame, out, FRAME, bad_factors[i], false);
    free(printed);
    EXPECT(quorvane_last_error() != NULL);
    EXPECT(out[0] == 0xEE && out[FRAME - 1] == 0xEE);
  }

  /* Zero width or height passes the size check and then fails in the scan, writing nothing. */
  memset(out, 0xEE, 16);
  scan_image(face, 0, H, frame, out, 16, 4, false);
  EXPECT(quorvane_last_error() != NULL);
  scan_image(face, W, 0, frame, out, 16, 4, false);
  EXPECT(quorvane_last_error() != NULL);
  EXPECT(out[0] == 0xEE);

  /* A frame whose byte count overflows 64 bits. */
  if (sizeof(size_t) == 8) {
    scan_image(face, 0xFFFFFFFFu, 0xFFFFFFFFu, frame, out, FRAME, 4, false);
    EXPECT(quorvane_last_error() != NULL && strstr(quorvane_last_error(), "too small"));
  }

  /* Unknown palettes fail; the known ones give different pictures of the same frame. */
  quorvane_scan_image_palette(face, W, H, frame, out, FRAME, 4, false, 4);
  EXPECT(quorvane_last_error() != NULL);
  quorvane_scan_image_palette(face, W, H, frame, out, FRAME, 4, false, QUORVANE_PALETTE_PLASMA);
  EXPECT(memcmp(out, ref, FRAME) == 0);
  quorvane_scan_image_palette(face, W, H, frame, out, FRAME, 4, false, QUORVANE_PALETTE_BINARY);
  EXPECT(quorvane_last_error() == NULL);
  int grey = 1;
  for (size_t i = 0; i < FRAME; i += 3) grey &= out[i] == out[i + 1] && out[i] == out[i + 2];
  EXPECT(grey);

  quorvane_classifier_free(face);
  free(frame);
  free(out);
  free(ref);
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
  test_scan();
  if (failures) fprintf(stderr, "%d expectation(s) failed\n", failures);
  return failures ? 1 : 0;
}
