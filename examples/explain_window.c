/* Why one window was found or missed: scans a frame in detector mode with explanations kept,
 * lists the windows over a box, deepest first, prints the deepest one stage by stage and
 * writes its picture as a PPM.
 *
 *   explain_window CASCADE OUT.ppm                           a made-up 320 x 240 frame, the
 *                                                            box in its middle
 *   explain_window CASCADE OUT.ppm IN.rgb W H X Y BW BH      a raw RGB24 frame and a box */
#include <quorvane/quorvane.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char* made_up_frame(size_t w, size_t h) {
  unsigned char* px = malloc(3 * w * h);
  if (!px) return NULL;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const long dx = (long)x - (long)w / 2, dy = (long)y - (long)h / 2;
      const int inside = dx * dx + dy * dy < (long)(h * h / 9);
      const int eye = (dy > -(long)h / 12 && dy < 0) && (dx * dx > (long)(h * h / 400)) &&
                      (dx * dx < (long)(h * h / 40));
      unsigned char* p = px + 3 * (y * w + x);
      const unsigned char v = eye ? 40 : inside ? 200 : (unsigned char)(x * 255 / w);
      p[0] = p[1] = p[2] = v;
    }
  return px;
}

static unsigned char* read_raw(const char* path, size_t n) {
  FILE* f = fopen(path, "rb");
  unsigned char* px = malloc(n);
  if (!f || !px || fread(px, 1, n, f) != n) {
    free(px);
    px = NULL;
  }
  if (f) fclose(f);
  return px;
}

static int write_ppm(const char* path, const unsigned char* rgb, uint32_t w, uint32_t h) {
  FILE* out = fopen(path, "wb");
  const size_t n = (size_t)3 * w * h;
  return out && fprintf(out, "P6\n%u %u\n255\n", w, h) > 0 && fwrite(rgb, 1, n, out) == n &&
                 fclose(out) == 0
             ? 0
             : -1;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 10) {
    fprintf(stderr, "usage: %s CASCADE OUT.ppm [IN.rgb W H X Y BW BH]\n", argv[0]);
    return 2;
  }
  const uint32_t w = argc == 10 ? (uint32_t)strtoul(argv[4], NULL, 10) : 320;
  const uint32_t h = argc == 10 ? (uint32_t)strtoul(argv[5], NULL, 10) : 240;
  QuorvaneBox box = {(int32_t)(w / 2 - h / 4), (int32_t)(h / 4), (int32_t)(h / 2), (int32_t)(h / 2)};
  if (argc == 10) {
    box.x = atoi(argv[6]);
    box.y = atoi(argv[7]);
    box.width = atoi(argv[8]);
    box.height = atoi(argv[9]);
  }
  unsigned char* frame = argc == 10 ? read_raw(argv[3], (size_t)3 * w * h) : made_up_frame(w, h);
  if (!frame) {
    fprintf(stderr, "cannot read or make a %u x %u frame\n", w, h);
    return 1;
  }

  HaarClassifier* cascade = classifier_new(argv[1]);
  if (!cascade) return 1; /* the library has said why on standard error */
  QuorvaneScanContext* ctx = quorvane_context_new(cascade);
  int status = 1;
  QuorvaneImage in = {sizeof in, w, h, QUORVANE_FORMAT_RGB, 0, 0, 0, frame, (size_t)3 * w * h};
  if (!ctx || quorvane_context_set_int(ctx, QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR) != 0 ||
      quorvane_context_set_int(ctx, QUORVANE_OPT_MIN_SIZE, 24) != 0 ||
      quorvane_context_set_int(ctx, QUORVANE_OPT_EXPLAIN, 1) != 0 ||
      quorvane_context_scan(ctx, &in, NULL) != 0)
    goto done;

  /* The windows over the box, deepest first: ask for the count, then for that many. */
  const size_t n = quorvane_context_why_missed(ctx, box, 0.5, NULL, NULL, 0);
  QuorvaneWindow* over = calloc(n ? n : 1, sizeof *over);
  double* iou = calloc(n ? n : 1, sizeof *iou);
  const size_t got = quorvane_context_why_missed(ctx, box, 0.5, over, iou, n);
  printf("%zu windows overlap the box (%d, %d) %d x %d by at least 0.5\n", got, box.x, box.y,
         box.width, box.height);
  const QuorvaneBox traced = got > 0 ? over[0].box : box;
  free(over);
  free(iou);

  /* The trace: the counts first, then the stages. */
  QuorvaneTrace t = {0};
  t.struct_size = sizeof t;
  if (quorvane_context_trace(ctx, traced, &t, NULL, 0, NULL, 0, NULL, 0) != 0) goto done;
  QuorvaneTraceStage* stages = calloc(t.stage_count ? t.stage_count : 1, sizeof *stages);
  if (quorvane_context_trace(ctx, traced, &t, stages, t.stage_count, NULL, 0, NULL, 0) != 0) {
    free(stages);
    goto done;
  }
  printf("window (%d, %d) %d x %d at level %u (scale %.2f): %s after %d stages, margin %.3f\n",
         t.window.box.x, t.window.box.y, t.window.box.width, t.window.box.height, t.level,
         t.scale,
         t.window.verdict == QUORVANE_VERDICT_ACCEPTED   ? "accepted"
         : t.window.verdict == QUORVANE_VERDICT_REJECTED ? "rejected"
                                                         : "too flat",
         t.window.depth, t.margin);
  for (uint32_t s = 0; s < t.stage_count; ++s)
    printf("  stage %2u: sum %8.3f, threshold %8.3f, %s\n", s, stages[s].sum, stages[s].threshold,
           stages[s].passed ? "passed" : "rejected");
  free(stages);

  uint32_t pw = 0, ph = 0;
  if (quorvane_context_explain_picture(ctx, traced, -1, NULL, 0, &pw, &ph) != 0) goto done;
  unsigned char* page = malloc((size_t)3 * pw * ph);
  if (page && quorvane_context_explain_picture(ctx, traced, -1, page, (size_t)3 * pw * ph, &pw,
                                               &ph) == 0 &&
      write_ppm(argv[2], page, pw, ph) == 0) {
    printf("wrote %s (%u x %u)\n", argv[2], pw, ph);
    status = 0;
  }
  free(page);
done:
  if (status != 0 && quorvane_last_error()) fprintf(stderr, "%s\n", quorvane_last_error());
  quorvane_context_free(ctx);
  quorvane_classifier_free(cascade);
  free(frame);
  return status;
}
