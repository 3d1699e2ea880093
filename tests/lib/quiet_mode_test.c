/* Quiet mode from C: with it on, the library writes nothing to file descriptors 1 and 2 and
 * every line reaches the log sink; with it off, both streams carry exactly the usual lines and
 * failures reach the sink as well. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvane/quorvane.h"
#include "c_expect.h"


#define EXPECT_STR(got, want)                                                             \
  do {                                                                                    \
    if (strcmp((got), (want)) != 0) {                                                     \
      fprintf(stderr, "%s:%d: got\n[%s]\nwanted\n[%s]\n", __FILE__, __LINE__, got, want); \
      ++failures;                                                                         \
    }                                                                                     \
  } while (0)

typedef struct {
  int level;
  char target[64];
  char file[128];
  uint32_t line;
  char message[1024];
} Record;

typedef struct {
  Record records[16];
  int count;
} Sink;

static void collect(void* user, int level, const char* target, const char* file, uint32_t line,
                    const char* message) {
  Sink* s = user;
  /* The scan's timing lines are not what this test is about. */
  if (level == QUORVANE_LOG_INFO && strcmp(target, "quorvane_lib::tindrel") == 0 &&
      strncmp(message, "Error: ", 7) != 0)
    return;
  if (s->count == 16) return;
  Record* r = &s->records[s->count++];
  r->level = level;
  snprintf(r->target, sizeof r->target, "%s", target);
  snprintf(r->file, sizeof r->file, "%s", file);
  r->line = line;
  snprintf(r->message, sizeof r->message, "%s", message);
}

typedef struct {
  int saved[3];
  FILE* tmp[3];
} Capture;

static void capture_begin(Capture* c) {
  fflush(NULL);
  for (int fd = 1; fd <= 2; ++fd) {
    c->tmp[fd] = tmpfile();
    c->saved[fd] = dup(fd);
    dup2(fileno(c->tmp[fd]), fd);
  }
}

/* Ends the capture; out[1] and out[2] get what each descriptor received (caller frees). */
static void capture_end(Capture* c, char* out[3]) {
  fflush(NULL);
  for (int fd = 1; fd <= 2; ++fd) {
    dup2(c->saved[fd], fd);
    close(c->saved[fd]);
    long n = ftell(c->tmp[fd]);
    out[fd] = calloc((size_t)n + 1, 1);
    rewind(c->tmp[fd]);
    if (n > 0 && fread(out[fd], 1, (size_t)n, c->tmp[fd]) != (size_t)n) out[fd][0] = 0;
    fclose(c->tmp[fd]);
  }
}

/* The failure's message as the sink gets it: the last error without its " (file:line)". */
static void expect_failure_record(const Record* r, const char* last_error) {
  char place[2048];
  EXPECT(r->level == QUORVANE_LOG_ERROR);
  EXPECT_STR(r->target, "quorvane_lib");
  snprintf(place, sizeof place, "%s (%s:%u)", r->message, r->file, (unsigned)r->line);
  EXPECT_STR(last_error, place);
  EXPECT(strstr(r->message, ".cpp:") == NULL);
}

/* Loads a good and a malformed cascade and runs a scan that fails; returns what the two
 * streams received and fills `sink`. The two error messages go to errors[0] and errors[1]. */
static void run_calls(const char* good, const char* bad, Sink* sink, char* out[3],
                      char errors[2][1024]) {
  Capture cap;
  memset(sink, 0, sizeof *sink);
  quorvane_set_log_sink(collect, sink, QUORVANE_LOG_INFO);
  capture_begin(&cap);
  HaarClassifier* h = classifier_new(good);
  HaarClassifier* b = classifier_new(bad);
  snprintf(errors[0], 1024, "%s", quorvane_last_error() ? quorvane_last_error() : "(none)");
  uint8_t frame[3 * 8 * 8] = {0};
  scan_image(h, 8, 8, frame, frame, sizeof frame - 1, 4, false); /* one byte short */
  snprintf(errors[1], 1024, "%s", quorvane_last_error() ? quorvane_last_error() : "(none)");
  capture_end(&cap, out);
  quorvane_set_log_sink(NULL, NULL, QUORVANE_LOG_OFF);
  EXPECT(h != NULL);
  EXPECT(b == NULL);
  quorvane_classifier_free(h);
}

/* A scan with debug on, which saves the frame and says where in a "Saving debug! " line;
 * returns what the two streams received and that line as the sink got it ("" if not). */
static void debug_scan(const char* good, char* out[3], char saved[1024]) {
  Sink sink;
  Capture cap;
  memset(&sink, 0, sizeof sink);
  quorvane_set_log_sink(collect, &sink, QUORVANE_LOG_INFO);
  capture_begin(&cap);
  HaarClassifier* h = classifier_new(good);
  static uint8_t frame[3 * 24 * 24];
  scan_image(h, 24, 24, frame, frame, sizeof frame, 4, true);
  EXPECT(quorvane_last_error() == NULL);
  capture_end(&cap, out);
  quorvane_set_log_sink(NULL, NULL, QUORVANE_LOG_OFF);
  quorvane_classifier_free(h);
  saved[0] = 0;
  for (int i = 0; i < sink.count; ++i)
    if (strncmp(sink.records[i].message, "Saving debug! ", 14) == 0) {
      EXPECT(sink.records[i].level == QUORVANE_LOG_INFO);
      snprintf(saved, 1024, "%s", sink.records[i].message);
    }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: quiet_mode_test CASCADE\n");
    return 2;
  }
  const char* good = argv[1];
  char bad[] = "/tmp/quorvane_quiet_XXXXXX";
  int fd = mkstemp(bad);
  EXPECT(fd >= 0);
  const char text[] = "<opencv_storage><cascade></opencv_storage>";
  EXPECT(write(fd, text, sizeof text - 1) == (ssize_t)(sizeof text - 1));
  close(fd);

  Sink sink;
  char* out[3];
  char errors[2][1024];
  char want[4096];

  /* Off (the default): the usual bytes on both streams, failures also at the sink. */
  run_calls(good, bad, &sink, out, errors);
  const char* xml_error = "Error: Start-end tags mismatch at offset 27.";
  snprintf(want, sizeof want, "Using cascade file: %s\nUsing cascade file: %s\n%s\n", good, bad,
           xml_error);
  EXPECT_STR(out[1], want);
  snprintf(want, sizeof want, "quorvane: %s\nquorvane: %s\n", errors[0], errors[1]);
  EXPECT_STR(out[2], want);
  EXPECT(sink.count == 2);
  if (sink.count == 2) {
    expect_failure_record(&sink.records[0], errors[0]);
    expect_failure_record(&sink.records[1], errors[1]);
  }
  free(out[1]);
  free(out[2]);

  /* The debug line goes to standard output, not to the sink. */
  char saved[1024];
  debug_scan(good, out, saved);
  const char* line = strstr(out[1], "Saving debug! /tmp/last_frame");
  EXPECT(line != NULL);
  EXPECT_STR(saved, "");
  if (line != NULL) {
    char path[1024];
    snprintf(path, sizeof path, "%s", line + 14);
    path[strcspn(path, "\n")] = 0;
    unlink(path);
  }
  free(out[1]);
  free(out[2]);

  /* On: nothing on either stream, every line at the sink in order. */
  quorvane_set_quiet(true);
  EXPECT(quorvane_last_error() == NULL);
  run_calls(good, bad, &sink, out, errors);
  EXPECT_STR(out[1], "");
  EXPECT_STR(out[2], "");
  EXPECT(sink.count == 5);
  if (sink.count == 5) {
    const struct {
      int level;
      const char* target;
      const char* file;
    } want_records[3] = {{QUORVANE_LOG_INFO, "quorvane_lib", "src/lib/exports.cpp"},
                         {QUORVANE_LOG_INFO, "quorvane_lib", "src/lib/exports.cpp"},
                         {QUORVANE_LOG_INFO, "quorvane_lib::tindrel", "src/tindrel/cascade_parser.cpp"}};
    for (int i = 0; i < 3; ++i) {
      EXPECT(sink.records[i].level == want_records[i].level);
      EXPECT_STR(sink.records[i].target, want_records[i].target);
      EXPECT_STR(sink.records[i].file, want_records[i].file);
      EXPECT(sink.records[i].line > 0);
    }
    snprintf(want, sizeof want, "Using cascade file: %s", good);
    EXPECT_STR(sink.records[0].message, want);
    snprintf(want, sizeof want, "Using cascade file: %s", bad);
    EXPECT_STR(sink.records[1].message, want);
    EXPECT_STR(sink.records[2].message, xml_error);
    expect_failure_record(&sink.records[3], errors[0]);
    expect_failure_record(&sink.records[4], errors[1]);
  }
  free(out[1]);
  free(out[2]);

  /* Quiet, the debug line too reaches only the sink. */
  debug_scan(good, out, saved);
  EXPECT_STR(out[1], "");
  EXPECT_STR(out[2], "");
  EXPECT(strncmp(saved, "Saving debug! /tmp/last_frame", 29) == 0);
  if (saved[0] != 0) unlink(saved + 14);
  free(out[1]);
  free(out[2]);

  /* Off again: the streams come back. */
  quorvane_set_quiet(false);
  run_calls(good, bad, &sink, out, errors);
  EXPECT(strncmp(out[1], "Using cascade file: ", 20) == 0);
  EXPECT(strncmp(out[2], "quorvane: ", 10) == 0);
  free(out[1]);
  free(out[2]);

  unlink(bad);
  if (failures) fprintf(stderr, "%d expectation(s) failed\n", failures);
  return failures ? 1 : 0;
}
