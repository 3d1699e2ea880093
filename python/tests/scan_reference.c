/* The C side of the binding's tests: scans a raw RGB frame file through the C API and writes
 * the raw result, so Python results can be compared with a plain C host's.
 *
 * Usage: scan_reference CASCADE IN.rgb OUT.rgb WIDTH HEIGHT MIN_FACE_FACTOR PALETTE */
#include <quorvane/quorvane.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s CASCADE IN OUT WIDTH HEIGHT MIN_FACE_FACTOR PALETTE\n", argv[0]);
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
  quorvane_scan_image_palette(c, w, h, in, out, n, strtoul(argv[6], NULL, 10), false,
                              atoi(argv[7]));
  if (quorvane_last_error()) return 1;
  f = fopen(argv[3], "wb");
  if (!f || fwrite(out, 1, n, f) != n || fclose(f) != 0) return 1;
  quorvane_classifier_free(c);
  free(in);
  free(out);
  return 0;
}
