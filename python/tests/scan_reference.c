/* The C side of the binding's tests: scans a raw RGB frame file through the C API and writes
 * the raw result, so Python results can be compared with a plain C host's.
 *
 * Usage: scan_reference CASCADE IN.rgb OUT.rgb WIDTH HEIGHT MIN_FACE_FACTOR PALETTE [NAME=VALUE...]
 * With NAME=VALUE pairs (option names of the header without QUORVANE_OPT_, in lower case) the
 * frame goes through a scan context with those options instead of scan_image. */
#include <quorvane/quorvane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const struct {
  const char* name;
  int key;
} kOptions[] = {
    {"threads", QUORVANE_OPT_THREADS},         {"mode", QUORVANE_OPT_MODE},
    {"min_size", QUORVANE_OPT_MIN_SIZE},       {"view", QUORVANE_OPT_VIEW},
    {"stage_first", QUORVANE_OPT_STAGE_FIRST}, {"stage_last", QUORVANE_OPT_STAGE_LAST},
    {"colour_scale", QUORVANE_OPT_COLOUR_SCALE}, {"range_lo", QUORVANE_OPT_RANGE_LO},
    {"range_hi", QUORVANE_OPT_RANGE_HI},       {"scale_factor", QUORVANE_OPT_SCALE_FACTOR},
};

/* A context scan with the options of argv[first…]; 0 on success. */
static int context_scan(HaarClassifier* c, int argc, char** argv, int first, size_t w, size_t h,
                        unsigned char* in, unsigned char* out, size_t n) {
  QuorvaneScanContext* ctx = quorvane_context_new(c);
  int ok = ctx != NULL &&
           quorvane_context_set_int(ctx, QUORVANE_OPT_MIN_FACE_FACTOR, atoi(argv[6])) == 0 &&
           quorvane_context_set_int(ctx, QUORVANE_OPT_PALETTE, atoi(argv[7])) == 0;
  for (int i = first; ok && i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    int key = 0;
    for (size_t k = 0; eq && k < sizeof kOptions / sizeof kOptions[0]; ++k)
      if (strlen(kOptions[k].name) == (size_t)(eq - argv[i]) &&
          strncmp(kOptions[k].name, argv[i], (size_t)(eq - argv[i])) == 0)
        key = kOptions[k].key;
    if (key == 0) {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      ok = 0;
    } else if (key == QUORVANE_OPT_SCALE_FACTOR) {
      ok = quorvane_context_set_double(ctx, key, strtod(eq + 1, NULL)) == 0;
    } else {
      ok = quorvane_context_set_int(ctx, key, strtoll(eq + 1, NULL, 10)) == 0;
    }
  }
  const QuorvaneImage i = {sizeof(QuorvaneImage), (uint32_t)w, (uint32_t)h, QUORVANE_FORMAT_RGB,
                           0, 0, 0, in, n};
  QuorvaneImage o = i;
  o.data = out;
  ok = ok && quorvane_context_scan(ctx, &i, &o) == 0;
  quorvane_context_free(ctx);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: %s CASCADE IN OUT WIDTH HEIGHT MIN_FACE_FACTOR PALETTE [NAME=VALUE...]\n",
            argv[0]);
    return 2;
  }
  const size_t w = strtoul(argv[4], NULL, 10), h = strtoul(argv[5], NULL, 10);
  const size_t n = 3 * w * h;
  unsigned char* in = malloc(n);
  unsigned char* out = malloc(n);
  FILE* f = fopen(argv[2], "rb");
  if (!in || !out || !f || fread(in, 1, n, f) != n) {
    fprintf(stderr, "cannot read %zu bytes from %s\n", n, argv[2]);
    return 1;
  }
  fclose(f);
  HaarClassifier* c = classifier_new(argv[1]);
  if (!c) return 1;
  if (argc > 8) {
    if (context_scan(c, argc, argv, 8, w, h, in, out, n) != 0) return 1;
  } else {
    quorvane_scan_image_palette(c, w, h, in, out, n, strtoul(argv[6], NULL, 10), false,
                                atoi(argv[7]));
    if (quorvane_last_error()) return 1;
  }
  f = fopen(argv[3], "wb");
  if (!f || fwrite(out, 1, n, f) != n || fclose(f) != 0) return 1;
  quorvane_classifier_free(c);
  free(in);
  free(out);
  return 0;
}
