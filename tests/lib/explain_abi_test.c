/* Explaining windows from C, through the public header only, on the portrait: the two-call
 * pattern of traces, records, confidences and why-missed, and the refusals that must leave
 * the caller's memory and the context's results as they were. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_expect.h"
#include "png_read.h"
#include "quorvane/quorvane.h"

/* The entry point loads the picture and the cascade once, then hands the same classifier to three
   tests. Each test makes its own context, sets options on it, scans, and checks what the
   explaining calls return or refuse. The pixels sit in file-scope variables that scan() reads, so
   they must be loaded before the first test runs. A missed refusal is added to a failure count
   without stopping the run, and a nonzero count becomes exit status 1. */
#define EXPECT_FAILED(ok, want) expect_failed((ok), (want), __LINE__)

/* The call under test runs while the arguments are evaluated, so the error read here is the one it
   left. Callers turn their result into "succeeded" themselves: `== 0` for calls returning a
   status, `!= 0` for calls returning a count. */
static void expect_failed(int ok, const char* want, int line) {
  const char* msg = quorvane_last_error();
  if (ok || msg == NULL || strstr(msg, want) == NULL) {
    fprintf(stderr, "%s:%d: expected a failure with \"%s\", got %s \"%s\"\n", __FILE__, line, want,
            ok ? "success" : "failure", msg ? msg : "(no message)");
    ++failures;
  }
}

/* Three bytes per pixel, allocated by read_png_rgb() and freed at the end of main(). */
static uint8_t* rgb;
static uint32_t width, height;

static int scan(QuorvaneScanContext* ctx) {
  QuorvaneImage in;
  /* Clears every field that is not assigned below. */
  memset(&in, 0, sizeof in);
  in.struct_size = sizeof in;
  in.width = width;
  in.height = height;
  in.format = QUORVANE_FORMAT_RGB;
  in.data = rgb;
  /* The cast comes first so that the whole product is computed in size_t; 640 x 480 gives 921600
     bytes. */
  in.length = (size_t)3 * width * height;
  return quorvane_context_scan(ctx, &in, NULL);
}

/* The 0xA5 fill makes a stray write by a refused call show up in a memcmp. struct_size has to be
   set after the fill, or the fill would overwrite it. */
static QuorvaneTrace blank_trace(void) {
  QuorvaneTrace t;
  memset(&t, 0xA5, sizeof t);
  t.struct_size = sizeof t;
  return t;
}

/* Nothing is there to explain: before any scan, after one without EXPLAIN, after a failure. */
static void test_nothing_to_explain(HaarClassifier* face) {
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  const QuorvaneBox box = {100, 100, 120, 120};
  QuorvaneTrace t = blank_trace();
  /* Round 0 asks before any scan and round 1 after a scan with EXPLAIN unset. Round 2 makes an
     explained scan succeed and then one fail on a face factor of 0, so results of the earlier
     success must not be served. */
  for (int round = 0; round < 3; ++round) {
    if (round == 1) EXPECT(scan(ctx) == 0);
    if (round == 2) {
      EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_EXPLAIN, 1) == 0);
      EXPECT(scan(ctx) == 0);
      EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_MIN_FACE_FACTOR, 0) == 0);
      EXPECT(scan(ctx) != 0);
    }
    const QuorvaneTrace before = t;
    EXPECT_FAILED(quorvane_context_trace(ctx, box, &t, NULL, 0, NULL, 0, NULL, 0) == 0,
                  "nothing to explain");
    EXPECT(memcmp(&before, &t, sizeof t) == 0);
    EXPECT_FAILED(quorvane_context_confidences(ctx, 3, 0.2, NULL, NULL, NULL, 0) != 0,
                  "nothing to explain");
    EXPECT_FAILED(quorvane_context_windows(ctx, 0, NULL, 0) != 0, "nothing to explain");
    EXPECT_FAILED(quorvane_context_why_missed(ctx, box, 0.5, NULL, NULL, 0) != 0,
                  "nothing to explain");
  }
  quorvane_context_free(ctx);
}

static void test_detector_mode(HaarClassifier* face) {
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR) == 0);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_MIN_SIZE, 30) == 0);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_THREADS, 3) == 0);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_EXPLAIN, 1) == 0);
  EXPECT(scan(ctx) == 0);
  /* EXPLAIN alone keeps no window records, and the refusal names the option needed. The option is
     set afterwards, so a second scan is needed to fill them. */
  EXPECT_FAILED(quorvane_context_windows(ctx, 0, NULL, 0) != 0, "QUORVANE_OPT_RECORD_WINDOWS");
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_RECORD_WINDOWS, 1) == 0);
  EXPECT(scan(ctx) == 0);

  QuorvaneBox det[64];
  /* These boxes are the reference for the confidences, the records and the trace below. A count
     above 64 would mean the array holds only part of them. */
  const size_t n_det = quorvane_context_detections(ctx, det, 64);
  EXPECT(n_det > 0 && n_det <= 64);

  /* Confidences: as many as the detections, every stage passed; the grouped boxes are
   * quorvane_context_grouped()'s. */
  int32_t levels[64];
  double weights[64];
  QuorvaneBox boxes[64];
  /* A first argument of 0 leaves the detections ungrouped, so the boxes must match det one by one. */
  EXPECT(quorvane_context_confidences(ctx, 0, 0.2, boxes, levels, weights, 64) == n_det);
  for (size_t i = 0; i < n_det && i < 64; ++i) {
    EXPECT(levels[i] == 25);
    EXPECT(memcmp(&boxes[i], &det[i], sizeof det[i]) == 0);
  }
  QuorvaneBox grouped[8];
  const size_t n_grouped = quorvane_context_grouped(ctx, 3, 0.2, grouped, 8);
  EXPECT(n_grouped >= 1);
  /* The same arrays are reused with grouping on, and levels is NULL to leave out one output. */
  EXPECT(quorvane_context_confidences(ctx, 3, 0.2, boxes, NULL, weights, 8) == n_grouped);
  EXPECT(memcmp(boxes, grouped, n_grouped * sizeof grouped[0]) == 0);
  EXPECT_FAILED(quorvane_context_confidences(ctx, -1, 0.2, NULL, NULL, NULL, 0) != 0, "negative");

  /* Records: every evaluated window, the accepted ones the detections in their order. */
  int32_t accepted = 0, rejected = 0;
  EXPECT(quorvane_context_counts(ctx, &accepted, &rejected) == 0);
  /* With NULL and capacity 0 the call only returns the total, which sizes the array for the second
     call. */
  const size_t n_all = quorvane_context_windows(ctx, 0, NULL, 0);
  EXPECT(n_all == (size_t)accepted + (size_t)rejected);
  QuorvaneWindow* all = calloc(n_all, sizeof *all);
  EXPECT(quorvane_context_windows(ctx, 0, all, n_all) == n_all);
  /* k is the next detection expected. Each accepted record must equal det[k], and k ending at
     n_det shows that none is left over. deep is counted by hand to check the depth filter of 10. */
  size_t k = 0, deep = 0;
  for (size_t i = 0; i < n_all; ++i) {
    if (all[i].depth >= 10) ++deep;
    if (all[i].verdict != QUORVANE_VERDICT_ACCEPTED) continue;
    EXPECT(k < n_det && memcmp(&all[i].box, &det[k], sizeof det[k]) == 0);
    ++k;
  }
  EXPECT(k == n_det);
  EXPECT(quorvane_context_windows(ctx, 10, NULL, 0) == deep);
  free(all);
  const size_t n_levels = quorvane_context_levels(ctx, NULL, 0);
  uint64_t skipped[64];
  EXPECT(quorvane_context_skipped(ctx, skipped, 64) == n_levels);
  EXPECT(skipped[0] > 0);

  /* The trace of the first detection, asked for in two calls. */
  QuorvaneTrace t = blank_trace();
  EXPECT(quorvane_context_trace(ctx, det[0], &t, NULL, 0, NULL, 0, NULL, 0) == 0);
  EXPECT(t.exact == 1 && t.window.verdict == QUORVANE_VERDICT_ACCEPTED);
  /* 25 stages with at least one node each need 25 nodes or more, and the rectangles must average
     at least two per node. */
  EXPECT(t.stage_count == 25 && t.node_count >= 25 && t.rect_count >= 2 * t.node_count);
  EXPECT(t.norm > 0.0 && t.margin >= 0.0);
  QuorvaneTraceStage* stages = calloc(t.stage_count, sizeof *stages);
  QuorvaneTraceNode* nodes = calloc(t.node_count, sizeof *nodes);
  QuorvaneTraceRect* rects = calloc(t.rect_count, sizeof *rects);
  QuorvaneTrace u = blank_trace();
  EXPECT(quorvane_context_trace(ctx, det[0], &u, stages, t.stage_count, nodes, t.node_count,
                                rects, t.rect_count) == 0);
  EXPECT(u.node_count == t.node_count && u.window.sum == t.window.sum);
  /* An accepted window ends at the last stage, index 24, so that stage's sum is also the window's. */
  EXPECT(stages[24].passed == 1 && stages[24].sum == t.window.sum);
  /* A node's rectangles are the run starting at first_rect; the last node's run must end exactly
     at the end of the array. */
  EXPECT(nodes[t.node_count - 1].rect_count > 0 &&
         nodes[t.node_count - 1].first_rect + nodes[t.node_count - 1].rect_count == t.rect_count);

  /* Refused boxes change nothing the caller holds. */
  const QuorvaneBox bad[] = {{-1, 0, 40, 40},           {(int32_t)width - 30, 0, 40, 40},
                             {0, (int32_t)height, 40, 40}, {10, 10, 23, 30}, {10, 10, 0, 0}};
  /* In order: left of the picture, 10 pixels past its right edge (width - 30 + 40), below its last
     row, 23 wide, and empty. Only index 3 gets the size message; the empty box counts as not
     inside. */
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    const QuorvaneTrace before = u;
    const QuorvaneTraceStage first = stages[0];
    EXPECT_FAILED(quorvane_context_trace(ctx, bad[i], &u, stages, t.stage_count, nodes,
                                         t.node_count, rects, t.rect_count) == 0,
                  i == 3 ? "smaller than the 24 x 24 cascade window" : "not inside the");
    EXPECT(memcmp(&before, &u, sizeof u) == 0 && memcmp(&first, &stages[0], sizeof first) == 0);
    QuorvaneWindow w;
    EXPECT_FAILED(quorvane_context_why_missed(ctx, bad[i], 0.5, &w, NULL, 1) != 0, "the box");
  }
  QuorvaneTrace small = blank_trace();
  small.struct_size = 8;
  EXPECT_FAILED(quorvane_context_trace(ctx, det[0], &small, NULL, 0, NULL, 0, NULL, 0) == 0,
                "struct_size");
  /* NULL with capacity 1 is refused, unlike the NULL with capacity 0 used for counting. */
  EXPECT_FAILED(quorvane_context_trace(ctx, det[0], &u, NULL, 1, NULL, 0, NULL, 0) == 0, "NULL");
  free(stages);
  free(nodes);
  free(rects);

  /* Why missed: the windows over the grouped face, deepest first, each overlapping enough. */
  QuorvaneWindow over[16];
  double iou[16];
  const size_t n_over = quorvane_context_why_missed(ctx, grouped[0], 0.5, over, iou, 16);
  EXPECT(n_over >= 3);
  /* The returned count may exceed the capacity, so the loop also stops at 16. */
  for (size_t i = 0; i < n_over && i < 16; ++i) {
    EXPECT(iou[i] >= 0.5 && iou[i] <= 1.0);
    if (i > 0) EXPECT(over[i].depth <= over[i - 1].depth);
  }
  EXPECT(over[0].verdict == QUORVANE_VERDICT_ACCEPTED);
  EXPECT_FAILED(quorvane_context_why_missed(ctx, grouped[0], 0.0, NULL, NULL, 0) != 0, "overlap");
  quorvane_context_free(ctx);
}

/* No mode is set here, so the test relies on the context's default. */
static void test_heatmap_mode(HaarClassifier* face) {
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_EXPLAIN, 1) == 0);
  EXPECT(scan(ctx) == 0);
  QuorvaneLevel levels[16];
  const size_t n = quorvane_context_levels(ctx, levels, 16);
  /* The sizes fit growth by 1.2 cut to whole pixels: 120, 144, 172, 206, 247, 296, 355, 426. */
  EXPECT(n == 8); /* 120, 144, … 426 */
  /* A window of the first size (box side 119) traces; 130 was not scanned. */
  QuorvaneTrace t = blank_trace();
  /* 48 * 119 / 24 is 238, and 12 * 119 / 24 is 59.5, rounded to 60. */
  const QuorvaneBox face_box = {238, 60, 119, 119}; /* position (48, 12) times 119 / 24 */
  EXPECT(quorvane_context_trace(ctx, face_box, &t, NULL, 0, NULL, 0, NULL, 0) == 0);
  EXPECT(t.level == 0 && t.window_size == 120 && t.exact == 1 && t.norm == 1.0);
  const QuorvaneTrace before = t;
  /* Side 130 lies between the boxes of the first two sizes, 120 and 144, so no scanned window
     matches it. */
  const QuorvaneBox unscanned = {240, 60, 130, 130};
  EXPECT_FAILED(quorvane_context_trace(ctx, unscanned, &t, NULL, 0, NULL, 0, NULL, 0) == 0,
                "was scanned");
  EXPECT(memcmp(&before, &t, sizeof t) == 0);
  EXPECT(quorvane_context_confidences(ctx, 0, 0.2, NULL, NULL, NULL, 0) ==
         quorvane_context_detections(ctx, NULL, 0));
  quorvane_context_free(ctx);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORTRAIT.png CASCADE.xml\n", argv[0]);
    return 2;
  }
  rgb = read_png_rgb(argv[1], &width, &height);
  if (rgb == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  /* Quiet mode goes on before the load because classifier_new() otherwise prints a line to
     standard output. */
  quorvane_set_quiet(true);
  HaarClassifier* face = classifier_new(argv[2]);
  if (face == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[2], quorvane_last_error());
    return 1;
  }
  test_nothing_to_explain(face);
  test_detector_mode(face);
  test_heatmap_mode(face);
  /* Freed last, after each test has freed the context it made from this classifier. */
  quorvane_classifier_free(face);
  free(rgb);
  if (failures) fprintf(stderr, "%d expectation(s) failed\n", failures);
  return failures ? 1 : 0;
}
