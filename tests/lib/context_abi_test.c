/* Scan contexts exercised from C, through the public header only: options and their errors,
 * NULL arguments, frames the context must refuse, failed frames that leave it usable, and
 * freeing it with its threads idle or after a failure. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "png_read.h"
#include "quorvane/quorvane.h"
#include "c_expect.h"

/* Loads one frontal-face classifier from the directory given on the command line and lends it to a
   series of tests, which make, scan with and free contexts of their own. The tests compare context
   pictures with those of scan_image() for the same pixels, and check that a refused call leaves
   the expected message, an untouched output and a context that can still scan. A failed check made
   through expect_failed() adds to `failures` and the run goes on; main turns that count into the
   exit status. The debug dump test relies on no earlier test having scanned with debug on, because
   the dump files are numbered across the process. */
static const char* opencv_dir;

/* The call failed with `want` in its message. */
#define EXPECT_FAILED(ok, want) expect_failed((ok), (want), __LINE__)

/* `ok` is the caller's test for success, so an int call passes `== 0` and a pointer call passes
   `!= NULL`. C evaluates that argument before entering here, so quorvane_last_error() reads the
   message of the call under test. Success, no message and a message without `want` all count as
   one failure. */
static void expect_failed(int ok, const char* want, int line) {
  const char* msg = quorvane_last_error();
  if (ok || msg == NULL || strstr(msg, want) == NULL) {
    fprintf(stderr, "%s:%d: expected a failure with \"%s\", got %s \"%s\"\n", __FILE__, line, want,
            ok ? "success" : "failure", msg ? msg : "(no message)");
    ++failures;
  }
}

/* Enum constants, because the static arrays below need constant sizes in C. Expected values depend
   on them: the default factor 4 gives a first window of 48 / 4 = 12, and the factor H / 3 = 16
   gives 48 / 16 = 3, which a scan refuses as below 5. */
enum { W = 64, H = 48 };

/* Writes a repeatable picture with edges in it; `seed` makes each test's frame different. Sums
   wrap modulo 256 through the casts. Green is a checkerboard of 8 x 8 blocks: with seed 3, pixel
   (0, 0) gets 3 and pixel (8, 0) gets 180 + 3 = 183. */
static void fill_rgb(uint8_t* f, unsigned w, unsigned h, unsigned seed) {
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      uint8_t* p = f + 3 * (y * w + x);
      p[0] = (uint8_t)((x * 7 + y * 3 + seed) ^ (x * y >> 3));
      p[1] = (uint8_t)(((x / 8 + y / 8) & 1) * 180 + seed);
      p[2] = (uint8_t)(x * y + seed * 29);
    }
}

/* The memset leaves stride and flags at 0, which describes packed rows from the top; tests needing
   another layout set those fields afterwards. Only the pointer is stored, so `data` must outlive
   the use of the description. */
static QuorvaneImage image(unsigned w, unsigned h, int format, void* data, size_t length) {
  QuorvaneImage img;
  memset(&img, 0, sizeof img);
  img.struct_size = sizeof img;
  img.width = w;
  img.height = h;
  img.format = format;
  img.data = data;
  img.length = length;
  return img;
}

/* Returns a handle that main frees, or NULL on failure. Descriptor 1 points at a temporary file
   while the cascade loads, which keeps the loader's output out of the test's own, even output that
   does not go through this stdio buffer. */
static HaarClassifier* load_face(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s/haarcascades/haarcascade_frontalface_default.xml", opencv_dir);
  /* Text already buffered must reach the real stdout before the descriptor changes, or it would
     end up in the temporary file. */
  fflush(stdout);
  const int saved = dup(1);
  FILE* sink = tmpfile();
  dup2(fileno(sink), 1);
  HaarClassifier* h = classifier_new(path);
  /* Pushes out what the loader left in the buffer while descriptor 1 is still the temporary file;
     after the next dup2 it would appear on the real stdout. */
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(sink);
  return h;
}

/* scan_image's picture of an RGB frame: what every context scan below must give. */
static void scan_image_reference(HaarClassifier* face, const uint8_t* rgb, uint8_t* out,
                                 size_t factor) {
  /* Callers pass factor 4, the context's default, so a new context gives the same picture without
     setting any option. The output length is 3 * 64 * 48 = 9216 bytes. */
  scan_image(face, W, H, rgb, out, 3 * W * H, factor, false);
  EXPECT(quorvane_last_error() == NULL);
}

/* The blocks share one context and depend on their order: defaults are read before anything is
   set, and later blocks start from the values that earlier ones left. */
static void test_options(HaarClassifier* face) {
  EXPECT_FAILED(quorvane_context_new(NULL) != NULL, "classifier is NULL");
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(ctx != NULL && quorvane_last_error() == NULL);

  const struct {
    int key;
    int64_t value;
  } defaults[] = {{QUORVANE_OPT_MIN_FACE_FACTOR, 4},
                  {QUORVANE_OPT_PALETTE, QUORVANE_PALETTE_PLASMA},
                  {QUORVANE_OPT_DEBUG_DUMP, 0},
                  {QUORVANE_OPT_THREADS, 1},
                  {QUORVANE_OPT_MODE, QUORVANE_MODE_HEATMAP},
                  {QUORVANE_OPT_MIN_SIZE, 0},
                  {QUORVANE_OPT_VIEW, QUORVANE_VIEW_HEAT},
                  {QUORVANE_OPT_STAGE_FIRST, 0},
                  {QUORVANE_OPT_STAGE_LAST, -1},
                  {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FRAME},
                  {QUORVANE_OPT_RANGE_LO, 0},
                  {QUORVANE_OPT_RANGE_HI, 255}};
  for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; ++i) {
    /* -7 is none of the defaults, so a getter that reports success without writing its result is
       noticed. */
    int64_t v = -7;
    EXPECT(quorvane_context_get_int(ctx, defaults[i].key, &v) == 0);
    if (v != defaults[i].value)
      fprintf(stderr, "option %d defaults to %lld\n", defaults[i].key, (long long)v);
    EXPECT(v == defaults[i].value);
  }
  double scale = 0;
  EXPECT(quorvane_context_get_double(ctx, QUORVANE_OPT_SCALE_FACTOR, &scale) == 0 && scale == 1.2);

  /* Each value is set, read back, and a failed set leaves the value before it. */
  const struct {
    /* Rows run in order on one context, and `ok` says whether the set must succeed. Some values
       catch a cut to 32 bits: 4294967296 would become 0, a valid factor, and 4294967295 would
       become -1, a valid stage_last, yet both must be refused. stage_last 3 is accepted while
       stage_first is still 24, because a setter checks its own option's range and leaves the pair
       to the scan. */
    int key;
    int64_t value;
    int ok;
  } sets[] = {
      {QUORVANE_OPT_MIN_FACE_FACTOR, 0, 1},
      {QUORVANE_OPT_MIN_FACE_FACTOR, 4294967295LL, 1},
      {QUORVANE_OPT_MIN_FACE_FACTOR, -1, 0},
      {QUORVANE_OPT_MIN_FACE_FACTOR, 4294967296LL, 0},
      {QUORVANE_OPT_PALETTE, QUORVANE_PALETTE_BINARY, 1},
      {QUORVANE_OPT_PALETTE, 4, 0},
      {QUORVANE_OPT_PALETTE, -1, 0},
      {QUORVANE_OPT_THREADS, 0, 1},
      {QUORVANE_OPT_THREADS, 1024, 1},
      {QUORVANE_OPT_THREADS, 1025, 0},
      {QUORVANE_OPT_THREADS, -1, 0},
      {QUORVANE_OPT_MODE, QUORVANE_MODE_DETECTOR, 1},
      {QUORVANE_OPT_MODE, 2, 0},
      {QUORVANE_OPT_MIN_SIZE, 4294967295LL, 1},
      {QUORVANE_OPT_MIN_SIZE, -1, 0},
      {QUORVANE_OPT_VIEW, QUORVANE_VIEW_DEPTH, 1},
      {QUORVANE_OPT_VIEW, 2, 0},
      /* The frontal-face cascade has 25 stages, 0 to 24. */
      {QUORVANE_OPT_STAGE_FIRST, 24, 1},
      {QUORVANE_OPT_STAGE_FIRST, 25, 0},
      {QUORVANE_OPT_STAGE_FIRST, 4294967294LL, 0},
      {QUORVANE_OPT_STAGE_FIRST, -1, 0},
      {QUORVANE_OPT_STAGE_FIRST, 4294967295LL, 0},
      {QUORVANE_OPT_STAGE_LAST, 3, 1},
      {QUORVANE_OPT_STAGE_LAST, -1, 1},
      {QUORVANE_OPT_STAGE_LAST, -2, 0},
      {QUORVANE_OPT_STAGE_LAST, 4294967295LL, 0},
      {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_ZERO_CENTRE, 1},
      {QUORVANE_OPT_COLOUR_SCALE, 3, 0},
      {QUORVANE_OPT_RANGE_LO, INT64_MIN, 1},
      {QUORVANE_OPT_RANGE_HI, INT64_MAX, 1},
      {QUORVANE_OPT_SCALE_FACTOR, 2, 0},
      {0, 1, 0},
      {99, 1, 0},
  };
  for (size_t i = 0; i < sizeof sets / sizeof sets[0]; ++i) {
    int64_t before = 0, after = 0;
    const int readable = quorvane_context_get_int(ctx, sets[i].key, &before) == 0;
    const int rc = quorvane_context_set_int(ctx, sets[i].key, sets[i].value);
    if ((rc == 0) != sets[i].ok)
      fprintf(stderr, "set_int(%d, %lld) returned %d\n", sets[i].key, (long long)sets[i].value, rc);
    EXPECT((rc == 0) == sets[i].ok);
    EXPECT(rc == 0 || rc == -1);
    /* Must come before the next getter call, since a successful call clears the message. */
    EXPECT((quorvane_last_error() == NULL) == sets[i].ok);
    /* A key that get_int refuses, such as the scale factor or 99, has no integer to compare; its
       set result has been checked by now. */
    if (!readable) continue;
    EXPECT(quorvane_context_get_int(ctx, sets[i].key, &after) == 0);
    EXPECT(after == (sets[i].ok ? sets[i].value : before));
  }
  EXPECT_FAILED(quorvane_context_set_int(ctx, QUORVANE_OPT_STAGE_FIRST, 25) == 0,
                "stage_first): 25 is past the cascade's last stage (it has 25, numbered from 0)");
  /* Debug takes any nonzero value as on. */
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_DEBUG_DUMP, -5) == 0);
  int64_t debug = 0;
  EXPECT(quorvane_context_get_int(ctx, QUORVANE_OPT_DEBUG_DUMP, &debug) == 0 && debug == 1);

  const struct {
    double value;
    int ok;
  } scales[] = {{1.1, 1}, {1.0, 0}, {0.5, 0}, {-2.0, 0}, {NAN, 0}, {INFINITY, 0}, {3.0, 1}};
  /* The factor must be finite and greater than 1. After 1.1 is stored, the five refused values
     must each read back as 1.1, and then 3.0 replaces it. A stored NaN would also fail the
     comparison, since NaN equals nothing. */
  for (size_t i = 0; i < sizeof scales / sizeof scales[0]; ++i) {
    double before = 0, after = 0;
    EXPECT(quorvane_context_get_double(ctx, QUORVANE_OPT_SCALE_FACTOR, &before) == 0);
    const int rc = quorvane_context_set_double(ctx, QUORVANE_OPT_SCALE_FACTOR, scales[i].value);
    EXPECT((rc == 0) == scales[i].ok);
    EXPECT(quorvane_context_get_double(ctx, QUORVANE_OPT_SCALE_FACTOR, &after) == 0);
    EXPECT(after == (scales[i].ok ? scales[i].value : before));
  }
  EXPECT_FAILED(quorvane_context_set_double(ctx, QUORVANE_OPT_THREADS, 2.0) == 0,
                "not a floating-point option");
  EXPECT_FAILED(quorvane_context_get_double(ctx, QUORVANE_OPT_THREADS, &scale) == 0,
                "not a floating-point option");
  int64_t v;
  EXPECT_FAILED(quorvane_context_get_int(ctx, QUORVANE_OPT_SCALE_FACTOR, &v) == 0, "double");
  EXPECT_FAILED(quorvane_context_get_int(ctx, 99, &v) == 0, "unknown option key 99");

  /* NULL contexts and result pointers. */
  EXPECT_FAILED(quorvane_context_set_int(NULL, QUORVANE_OPT_THREADS, 1) == 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_set_double(NULL, QUORVANE_OPT_SCALE_FACTOR, 2) == 0,
                "context is NULL");
  EXPECT_FAILED(quorvane_context_get_int(NULL, QUORVANE_OPT_THREADS, &v) == 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_get_double(NULL, QUORVANE_OPT_SCALE_FACTOR, &scale) == 0,
                "context is NULL");
  EXPECT_FAILED(quorvane_context_get_int(ctx, QUORVANE_OPT_THREADS, NULL) == 0, "pointer is NULL");
  EXPECT_FAILED(quorvane_context_get_double(ctx, QUORVANE_OPT_SCALE_FACTOR, NULL) == 0,
                "pointer is NULL");
  quorvane_context_free(ctx);
  /* NULL is accepted here, unlike in the other context calls, and the message left by the failed
     get_double above must be gone afterwards. */
  quorvane_context_free(NULL);
  EXPECT(quorvane_last_error() == NULL);
}

/* Each integer option's range is what set_int accepts: both ends set, one past either end
 * refused (where the int64 range leaves room). */
static void test_option_ranges(HaarClassifier* face) {
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(ctx != NULL);
  /* Treats the option keys as consecutive integers, so a gap in their numbering would make
     option_range fail here. An integer option added after the last key is covered only once this
     bound is moved. The scale factor is skipped because it is a double and has no integer range. */
  for (int key = QUORVANE_OPT_MIN_FACE_FACTOR; key <= QUORVANE_OPT_RECORD_WINDOWS; ++key) {
    if (key == QUORVANE_OPT_SCALE_FACTOR) continue;
    /* Starting with lowest above highest makes the comparison below fail if the call succeeds
       without writing both ends. */
    int64_t lowest = 7, highest = 5;
    EXPECT(quorvane_context_option_range(ctx, key, &lowest, &highest) == 0);
    EXPECT(lowest < highest);
    const int64_t inside[] = {lowest, highest};
    for (size_t i = 0; i < 2; ++i)
      if (quorvane_context_set_int(ctx, key, inside[i]) != 0) {
        fprintf(stderr, "option %d refuses %lld, inside its range\n", key, (long long)inside[i]);
        EXPECT(0);
      }
    /* The guards keep the arithmetic defined: INT64_MIN - 1 and INT64_MAX + 1 overflow a signed
       type. An option that accepts the whole int64 range has no value outside it to try. */
    if (lowest > INT64_MIN) EXPECT(quorvane_context_set_int(ctx, key, lowest - 1) == -1);
    if (highest < INT64_MAX) EXPECT(quorvane_context_set_int(ctx, key, highest + 1) == -1);
  }
  int64_t lowest = 0, highest = 0;
  EXPECT(quorvane_context_option_range(ctx, QUORVANE_OPT_THREADS, &lowest, &highest) == 0 &&
         lowest == 0 && highest == 1024);
  /* Either result pointer may be NULL when the caller wants just one end of the range. */
  EXPECT(quorvane_context_option_range(ctx, QUORVANE_OPT_PALETTE, NULL, &highest) == 0 &&
         highest == QUORVANE_PALETTE_PLASMA);
  EXPECT(quorvane_context_option_range(ctx, QUORVANE_OPT_STAGE_LAST, &lowest, NULL) == 0 &&
         lowest == -1);
  EXPECT_FAILED(quorvane_context_option_range(ctx, QUORVANE_OPT_SCALE_FACTOR, &lowest, &highest) == 0,
                "double");
  EXPECT_FAILED(quorvane_context_option_range(ctx, 99, &lowest, &highest) == 0,
                "unknown option key 99");
  EXPECT_FAILED(quorvane_context_option_range(NULL, QUORVANE_OPT_THREADS, &lowest, &highest) == 0,
                "context is NULL");
  quorvane_context_free(ctx);
}

/* Everything a context reports before its first scan and after a failed one. */
static void expect_no_results(const QuorvaneScanContext* ctx) {
  /* The nonzero start shows that the sizes are really written as 0 when there is no picture.
     Callers also come here after a good scan followed by a refused one, so the older results must
     have been dropped and not left readable. */
  uint32_t w = 7, h = 7;
  int32_t acc = 0, rej = 0;
  QuorvaneLevel level;
  QuorvaneBox box;
  EXPECT(quorvane_context_drawing(ctx, &w, &h) == NULL && w == 0 && h == 0);
  EXPECT(quorvane_last_error() == NULL);
  EXPECT(quorvane_context_depth(ctx, &w, &h) == NULL && w == 0 && h == 0);
  /* Having no results is an error for the counts, while the pictures and lists just come back NULL
     or empty without a message. The last check of this function therefore also shows that the
     later calls cleared this message. */
  EXPECT_FAILED(quorvane_context_counts(ctx, &acc, &rej) == 0, "no results");
  EXPECT(quorvane_context_levels(ctx, &level, 1) == 0);
  EXPECT(quorvane_context_detections(ctx, &box, 1) == 0);
  EXPECT(quorvane_context_grouped(ctx, 3, 0.2, &box, 1) == 0);
  EXPECT(quorvane_last_error() == NULL);
}

static void test_null_results(HaarClassifier* face) {
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  expect_no_results(ctx);
  uint32_t w, h;
  int32_t acc, rej;
  QuorvaneBox box;
  EXPECT_FAILED(quorvane_context_drawing(NULL, &w, &h) != NULL, "context is NULL");
  EXPECT_FAILED(quorvane_context_depth(NULL, &w, &h) != NULL, "context is NULL");
  EXPECT_FAILED(quorvane_context_counts(NULL, &acc, &rej) == 0, "context is NULL");
  /* A return of 0 can mean an empty list or a failed call, and the message tells them apart. A
     NULL context fails even for a pure size query with capacity 0. */
  EXPECT_FAILED(quorvane_context_levels(NULL, NULL, 0) != 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_detections(NULL, NULL, 0) != 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_grouped(NULL, 0, 0.2, NULL, 0) != 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_memory(NULL) != 0, "context is NULL");
  /* A NULL array is refused only with a nonzero capacity; with capacity 0 it asks for the number
     of levels, as done further down. The context has no results yet, so this and the next three
     calls show that arguments are checked even when there is nothing to copy. */
  EXPECT_FAILED(quorvane_context_levels(ctx, NULL, 2) != 0, "output array is NULL");
  EXPECT_FAILED(quorvane_context_grouped(ctx, -1, 0.2, &box, 1) != 0, "negative");
  EXPECT_FAILED(quorvane_context_grouped(ctx, 1, NAN, &box, 1) != 0, "eps");
  EXPECT_FAILED(quorvane_context_grouped(ctx, 1, -0.5, &box, 1) != 0, "eps");

  uint8_t rgb[3 * W * H];
  fill_rgb(rgb, W, H, 3);
  const QuorvaneImage in = image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb);
  EXPECT_FAILED(quorvane_context_scan(NULL, &in, NULL) == 0, "context is NULL");
  EXPECT_FAILED(quorvane_context_scan(ctx, NULL, NULL) == 0, "input image is NULL");

  /* With results: sizes, counts, levels; NULL out-pointers are not written. */
  EXPECT(quorvane_context_scan(ctx, &in, NULL) == 0);
  EXPECT(quorvane_context_drawing(ctx, &w, &h) != NULL && w == W && h == H);
  EXPECT(quorvane_context_drawing(ctx, NULL, NULL) != NULL);
  EXPECT(quorvane_context_counts(ctx, NULL, NULL) == 0);
  EXPECT(quorvane_context_counts(ctx, &acc, &rej) == 0 && acc >= 0 && rej > 0);
  const size_t levels = quorvane_context_levels(ctx, NULL, 0);
  EXPECT(levels > 0);
  QuorvaneLevel all[64], first;
  EXPECT(levels <= 64 && quorvane_context_levels(ctx, all, 64) == levels);
  /* A smaller capacity copies only the first levels and still returns them all. */
  EXPECT(quorvane_context_levels(ctx, &first, 1) == levels);
  EXPECT(first.window_size == all[0].window_size && first.positions == all[0].positions);
  /* The first window is the frame's shorter side divided by the default factor: 48 / 4 = 12. The
     sizes after it must grow strictly. */
  EXPECT(all[0].window_size == H / 4);
  for (size_t i = 1; i < levels && i < 64; ++i) EXPECT(all[i].window_size > all[i - 1].window_size);
  /* The drawing alone holds one int32 per pixel, 4 * 64 * 48 = 12288 bytes, so the total cannot be
     less. */
  EXPECT(quorvane_context_memory(ctx) >= sizeof(int32_t) * W * H);
  quorvane_context_free(ctx);
}

/* Frames and pictures the context must refuse, each a change of a valid pair. */
static void test_bad_images(HaarClassifier* face) {
  /* `out` is larger than an RGB picture needs so that a wrong size is refused for the right
     reason: H + 1 rows take 3 * 64 * 49 = 9408 bytes, which still fit in its 12352, leaving the
     size mismatch as the cause. */
  static uint8_t rgb[3 * W * H], out[4 * W * H + 64], want[3 * W * H];
  fill_rgb(rgb, W, H, 5);
  scan_image_reference(face, rgb, want, 4);
  QuorvaneScanContext* ctx = quorvane_context_new(face);

  enum { IN, OUT };
  /* Each row changes one field of a valid pair and names the message expected. With stride 3 * W +
     1 = 193 the input would need 47 * 193 + 192 = 9263 bytes but has 9216, hence "too small". The
     INT64_MIN and INT64_MAX strides must end in the same message, without their size computation
     wrapping to something that fits. */
  const struct {
    int which;
    const char* field;
    int64_t value;
    const char* want;
  } cases[] = {
      {IN, "struct_size", sizeof(QuorvaneImage) - 8, "struct_size"},
      {IN, "struct_size", 0, "struct_size"},
      {IN, "format", 5, "format 5"},
      {IN, "format", -1, "format -1"},
      {OUT, "format", QUORVANE_FORMAT_GREY, "format 4"},
      {IN, "stride", 3 * W - 1, "shorter than a row"},
      {IN, "stride", -(3 * W - 1), "shorter than a row"},
      {OUT, "stride", 3, "shorter than a row"},
      {IN, "length", 3 * W * H - 1, "too small"},
      {OUT, "length", 0, "too small"},
      {IN, "stride", 3 * W + 1, "too small"},
      {IN, "stride", INT64_MIN, "too small"},
      {IN, "stride", INT64_MAX, "too small"},
      {IN, "data", 0, "data is NULL"},
      {OUT, "data", 0, "data is NULL"},
      {IN, "flags", 2, "unknown flags"},
      {IN, "width", 0, "no pixels"},
      {IN, "height", 0, "no pixels"},
      {OUT, "width", W - 1, "not the input's size"},
      {OUT, "height", H + 1, "not the input's size"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    QuorvaneImage imgs[2] = {image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb),
                             image(W, H, QUORVANE_FORMAT_RGB, out, sizeof out)};
    QuorvaneImage* m = &imgs[cases[i].which];
    const char* f = cases[i].field;
    const int64_t v = cases[i].value;
    /* Field names are matched as strings. A misspelt name in the table would change nothing, so
       the scan would succeed and the expected failure would be reported as missing. The data rows
       ignore their value and always store NULL. */
    if (!strcmp(f, "struct_size")) m->struct_size = (uint32_t)v;
    if (!strcmp(f, "format")) m->format = (int32_t)v;
    if (!strcmp(f, "stride")) m->stride = v;
    if (!strcmp(f, "length")) m->length = (size_t)v;
    if (!strcmp(f, "data")) m->data = NULL;
    if (!strcmp(f, "flags")) m->flags = (uint32_t)v;
    if (!strcmp(f, "width")) m->width = (uint32_t)v;
    if (!strcmp(f, "height")) m->height = (uint32_t)v;
    memset(out, 0xEE, sizeof out);
    fflush(stderr);
    EXPECT_FAILED(quorvane_context_scan(ctx, &imgs[IN], &imgs[OUT]) == 0, cases[i].want);
    /* A refused scan must leave the output as it was; the first and last bytes are sampled for the
       fill value. */
    EXPECT(out[0] == 0xEE && out[sizeof out - 1] == 0xEE);
    expect_no_results(ctx);
    /* Still usable. */
    imgs[IN] = image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb);
    imgs[OUT] = image(W, H, QUORVANE_FORMAT_RGB, out, sizeof out);
    EXPECT(quorvane_context_scan(ctx, &imgs[IN], &imgs[OUT]) == 0);
    EXPECT(memcmp(out, want, sizeof want) == 0);
  }

  /* The last row needs only its pixels, not a whole stride. */
  static uint8_t padded[(3 * W + 5) * H];
  for (unsigned y = 0; y < H; ++y) memcpy(padded + y * (3 * W + 5), rgb + y * 3 * W, 3 * W);
  /* Rows are 197 bytes apart, so the length is 47 * 197 + 192 = 9451, five bytes less than the
     array. One byte less, 9450, cuts into the last pixel and must be refused below. */
  QuorvaneImage in = image(W, H, QUORVANE_FORMAT_RGB, padded, (3 * W + 5) * (H - 1) + 3 * W);
  in.stride = 3 * W + 5;
  memset(out, 0, sizeof out);
  const QuorvaneImage o = image(W, H, QUORVANE_FORMAT_RGB, out, 3 * W * H);
  EXPECT(quorvane_context_scan(ctx, &in, &o) == 0);
  EXPECT(memcmp(out, want, sizeof want) == 0);
  in.length -= 1;
  EXPECT_FAILED(quorvane_context_scan(ctx, &in, &o) == 0, "too small");
  quorvane_context_free(ctx);
}

/* Frames that fail in the scan itself leave the context ready for the next one, at any thread
 * count. */
static void test_failed_frames(HaarClassifier* face) {
  static uint8_t rgb[3 * W * H], out[3 * W * H], want[3 * W * H];
  fill_rgb(rgb, W, H, 9);
  scan_image_reference(face, rgb, want, 4);
  const int64_t thread_counts[] = {1, 3, 0};
  for (size_t t = 0; t < 3; ++t) {
    QuorvaneScanContext* ctx = quorvane_context_new(face);
    EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_THREADS, thread_counts[t]) == 0);
    const QuorvaneImage in = image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb);
    const QuorvaneImage o = image(W, H, QUORVANE_FORMAT_RGB, out, sizeof out);
    EXPECT(quorvane_context_scan(ctx, &in, &o) == 0);
    EXPECT(memcmp(out, want, sizeof out) == 0);
    /* Each failure is one option set to a bad value, some after another option that makes it
     * bad; both go back before the next frame. */
    const struct {
      /* A first_key of 0 means no preparatory option, as 0 is not a valid key. A row may fail
         against a default: range_lo 255 meets the default range_hi 255. The range_hi of -(1 << 40)
         does not fit in 32 bits, so its message also shows that the full value is kept and
         printed. */
      int first_key;
      int64_t first_value;
      int key;
      int64_t value;
      const char* want;
    } bad[] = {
        {0, 0, QUORVANE_OPT_MIN_FACE_FACTOR, 0, "min_face_factor is 0"},
        {0, 0, QUORVANE_OPT_MIN_FACE_FACTOR, H / 3, "below 5"},
        {QUORVANE_OPT_COLOUR_SCALE, QUORVANE_SCALE_FIXED, QUORVANE_OPT_RANGE_LO, 255, "LO < HI"},
        /* The range's contract holds whatever the scale. */
        {0, 0, QUORVANE_OPT_RANGE_LO, 255, "range_lo 255 is not below range_hi 255"},
        {QUORVANE_OPT_RANGE_HI, -(INT64_C(1) << 40), QUORVANE_OPT_RANGE_LO, 300,
         "range_lo 300 is not below range_hi -1099511627776"},
        {QUORVANE_OPT_STAGE_LAST, 2, QUORVANE_OPT_STAGE_FIRST, 4, "is after stage_last"},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
      int64_t before = 0, first_before = 0;
      EXPECT(quorvane_context_get_int(ctx, bad[i].key, &before) == 0);
      if (bad[i].first_key != 0) {
        EXPECT(quorvane_context_get_int(ctx, bad[i].first_key, &first_before) == 0);
        EXPECT(quorvane_context_set_int(ctx, bad[i].first_key, bad[i].first_value) == 0);
      }
      /* This set must succeed, because the conflict exists only between options or with the
         frame's size: stage_first 4 is accepted while stage_last is 2, and the scan then refuses
         the pair. */
      EXPECT(quorvane_context_set_int(ctx, bad[i].key, bad[i].value) == 0);
      memset(out, 0xEE, sizeof out);
      EXPECT_FAILED(quorvane_context_scan(ctx, &in, &o) == 0, bad[i].want);
      EXPECT(out[0] == 0xEE && out[sizeof out - 1] == 0xEE);
      expect_no_results(ctx);
      EXPECT(quorvane_context_set_int(ctx, bad[i].key, before) == 0);
      if (bad[i].first_key != 0)
        EXPECT(quorvane_context_set_int(ctx, bad[i].first_key, first_before) == 0);
      /* The output still holds the 0xEE fill, so a match below proves that this scan wrote the
         whole picture, not that an earlier one remained. */
      EXPECT(quorvane_context_scan(ctx, &in, &o) == 0);
      EXPECT(memcmp(out, want, sizeof out) == 0);
    }
    /* A bad size, then a good frame. */
    const QuorvaneImage empty = image(0, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb);
    EXPECT_FAILED(quorvane_context_scan(ctx, &empty, NULL) == 0, "no pixels");
    EXPECT(quorvane_context_scan(ctx, &in, &o) == 0);
    EXPECT(memcmp(out, want, sizeof out) == 0);
    /* Freed after a failure, with its threads idle. */
    EXPECT_FAILED(quorvane_context_scan(ctx, &empty, NULL) == 0, "no pixels");
    quorvane_context_free(ctx);
    EXPECT(quorvane_last_error() == NULL);
  }
  /* Freed with threads asked for but never started, and with threads started and idle. */
  QuorvaneScanContext* idle = quorvane_context_new(face);
  EXPECT(quorvane_context_set_int(idle, QUORVANE_OPT_THREADS, 8) == 0);
  quorvane_context_free(idle);
  idle = quorvane_context_new(face);
  EXPECT(quorvane_context_set_int(idle, QUORVANE_OPT_THREADS, 8) == 0);
  const QuorvaneImage in = image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb);
  EXPECT(quorvane_context_scan(idle, &in, NULL) == 0);
  /* Lowers the count after a scan with 8 threads, so the next scan and the free both have to work
     with a changed number of threads. */
  EXPECT(quorvane_context_set_int(idle, QUORVANE_OPT_THREADS, 2) == 0);
  EXPECT(quorvane_context_scan(idle, &in, NULL) == 0);
  quorvane_context_free(idle);
}

/* The frame in BGRA, bottom-up, scanned in place into BGRA of the same memory: the input is read
 * completely before the output is written. */
static void test_shared_memory(HaarClassifier* face) {
  static uint8_t rgb[3 * W * H], want[3 * W * H], bgra[4 * W * H];
  fill_rgb(rgb, W, H, 11);
  scan_image_reference(face, rgb, want, 4);
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const uint8_t* p = rgb + 3 * (y * W + x);
      /* Picture row y lies at memory row H - 1 - y, so the top row starts at byte 4 * 47 * 64 =
         12032. The input alpha of 17 differs from the 255 that the output must have, which shows
         that alpha is written and not carried over. */
      uint8_t* q = bgra + 4 * ((H - 1 - y) * W + x);
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 17;
    }
  QuorvaneImage img = image(W, H, QUORVANE_FORMAT_BGRA, bgra, sizeof bgra);
  img.flags = QUORVANE_IMAGE_BOTTOM_UP;
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(quorvane_context_scan(ctx, &img, &img) == 0);
  int same = 1;
  for (unsigned y = 0; y < H; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const uint8_t* p = want + 3 * (y * W + x);
      const uint8_t* q = bgra + 4 * ((H - 1 - y) * W + x);
      /* Folds all 3072 pixels into one flag, so a wrong picture gives one failure instead of
         thousands. */
      same &= q[0] == p[2] && q[1] == p[1] && q[2] == p[0] && q[3] == 255;
    }
  EXPECT(same);
  quorvane_context_free(ctx);
}

/* A debug context saves each frame, in whatever layout it came, as the RGB picture it shows. */
static void test_debug_dump(HaarClassifier* face) {
  static uint8_t rgb[3 * W * H], grey[W * H];
  fill_rgb(rgb, W, H, 13);
  for (size_t i = 0; i < sizeof grey; ++i) grey[i] = (uint8_t)(i * 7);
  QuorvaneScanContext* ctx = quorvane_context_new(face);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_DEBUG_DUMP, 1) == 0);
  const QuorvaneImage frames[] = {image(W, H, QUORVANE_FORMAT_RGB, rgb, sizeof rgb),
                                  image(W, H, QUORVANE_FORMAT_GREY, grey, sizeof grey)};
  /* Dump numbers start at 1 and are shared by the whole process, not kept per context. The names
     therefore hold only while no earlier test scans with debug on; the option tests switch it on
     but never scan. */
  for (int n = 1; n <= 2; ++n) {
    char name[64], line[96];
    snprintf(name, sizeof name, "/tmp/last_frame%d.png", n);
    snprintf(line, sizeof line, "Saving debug! %s\n", name);
    /* Removes a picture left by an earlier run, which could otherwise be read as this scan's
       result. */
    remove(name);
    fflush(stdout);
    FILE* tmp = tmpfile();
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    EXPECT(quorvane_context_scan(ctx, &frames[n - 1], NULL) == 0);
    /* The message must be flushed while descriptor 1 is still the temporary file, or it would be
       missing from what is read back. */
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char printed[128] = {0};
    rewind(tmp);
    /* Reads at most one byte less than the zeroed buffer holds, which keeps the text terminated
       for strcmp. The comparison is exact, so anything else printed to stdout during the scan is a
       failure. */
    EXPECT(fread(printed, 1, sizeof printed - 1, tmp) > 0);
    fclose(tmp);
    EXPECT(strcmp(printed, line) == 0);
    uint32_t w = 0, h = 0;
    uint8_t* px = read_png_rgb(name, &w, &h);
    EXPECT(px != NULL && w == W && h == H);
    if (px != NULL && n == 1) EXPECT(memcmp(px, rgb, sizeof rgb) == 0);
    if (px != NULL && n == 2) {
      int same = 1;
      for (size_t i = 0; i < sizeof grey; ++i)
        same &= px[3 * i] == grey[i] && px[3 * i + 1] == grey[i] && px[3 * i + 2] == grey[i];
      EXPECT(same);
    }
    free(px);
    remove(name);
  }
  /* A frame refused before the scan takes no dump number. */
  QuorvaneImage bad = frames[0];
  bad.length = 1;
  EXPECT(quorvane_context_scan(ctx, &bad, NULL) == -1);
  EXPECT(quorvane_context_set_int(ctx, QUORVANE_OPT_DEBUG_DUMP, 0) == 0);
  uint8_t out[3 * W * H];
  fflush(stdout);
  /* This call takes the next number after the context's two dumps, which shows that both ways of
     scanning share the counter. Had the refused frame taken 3, this file would be numbered 4 and
     the check below would fail. */
  scan_image(face, W, H, rgb, out, sizeof out, 4, true); /* /tmp/last_frame3.png */
  EXPECT(access("/tmp/last_frame3.png", F_OK) == 0);
  remove("/tmp/last_frame3.png");
  quorvane_context_free(ctx);
}

/* Exits with 2 for a missing argument, 1 when the cascade does not load or a check failed, and 0
   otherwise. The classifier is freed after the last test because every context is made from it. */
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OPENCV_DIR\n", argv[0]);
    return 2;
  }
  opencv_dir = argv[1];
  HaarClassifier* face = load_face();
  if (face == NULL) {
    fprintf(stderr, "cannot load the frontal-face cascade: %s\n", quorvane_last_error());
    return 1;
  }
  test_options(face);
  test_option_ranges(face);
  test_null_results(face);
  test_bad_images(face);
  test_failed_frames(face);
  test_shared_memory(face);
  test_debug_dump(face);
  quorvane_classifier_free(face);
  if (failures) fprintf(stderr, "%d expectation(s) failed\n", failures);
  return failures ? 1 : 0;
}
