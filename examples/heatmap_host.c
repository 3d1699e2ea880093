/* A minimal host: loads a cascade, scans one frame and writes the heatmap as a PPM picture.
 *
 *   heatmap_host CASCADE OUT.ppm                  scans a made-up 160 x 120 frame
 *   heatmap_host CASCADE OUT.ppm IN.rgb W H       scans a raw RGB24 frame of W x H pixels
 *
 * A raw frame comes, for example, from ffmpeg -i photo.jpg -f rawvideo -pix_fmt rgb24 IN.rgb */
#include <quorvane/quorvane.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char* made_up_frame(size_t w, size_t h) {
  unsigned char* px = malloc(3 * w * h);
  if (!px) return NULL;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      /* A bright disc on a gradient: something for the features to respond to. */
      const long dx = (long)x - (long)w / 2, dy = (long)y - (long)h / 2;
      const int inside = dx * dx + dy * dy < (long)(h * h / 9);
      unsigned char* p = px + 3 * (y * w + x);
      p[0] = inside ? 230 : (unsigned char)(x * 255 / w);
      p[1] = inside ? 200 : (unsigned char)(y * 255 / h);
      p[2] = inside ? 180 : 60;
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

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    fprintf(stderr, "usage: %s CASCADE OUT.ppm [IN.rgb WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const size_t w = argc == 6 ? strtoul(argv[4], NULL, 10) : 160;
  const size_t h = argc == 6 ? strtoul(argv[5], NULL, 10) : 120;
  const size_t length = 3 * w * h;
  unsigned char* frame = argc == 6 ? read_raw(argv[3], length) : made_up_frame(w, h);
  unsigned char* heat = malloc(length);
  if (!frame || !heat) {
    fprintf(stderr, "cannot read or make a %zu x %zu frame\n", w, h);
    return 1;
  }

  HaarClassifier* cascade = classifier_new(argv[1]);
  if (!cascade) return 1; /* the library has said why on standard error */
  scan_image(cascade, w, h, frame, heat, length, 4, false);
  const int failed = quorvane_last_error() != NULL;
  quorvane_classifier_free(cascade);
  if (failed) return 1;

  FILE* out = fopen(argv[2], "wb");
  if (!out || fprintf(out, "P6\n%zu %zu\n255\n", w, h) < 0 ||
      fwrite(heat, 1, length, out) != length || fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  free(frame);
  free(heat);
  return 0;
}
