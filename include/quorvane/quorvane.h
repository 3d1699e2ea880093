/* quorvane: heatmaps of where a Haar cascade's weak classifiers fire.
 *
 * Conventions
 *
 * Handles. classifier_new() returns a handle to a loaded cascade, or NULL when loading failed.
 * The caller owns the handle. The library never frees it on its own: it stays valid until the
 * caller passes it to quorvane_classifier_free() or the process ends. Freeing NULL does nothing.
 *
 * Frames. Input and output buffers are packed 8-bit RGB: three bytes per pixel in the order
 * red, green, blue, rows from the top without padding, so pixel (x, y) starts at byte
 * 3 * (y * width + x). Both buffers are `length` bytes long; bytes after the first
 * 3 * width * height are never written. Only the low 32 bits of width, height and
 * min_face_factor are used. Input and output may be the same buffer.
 *
 * Failure. No exception ever leaves the library. A call that fails writes one line naming the
 * failed condition and the source file and line to standard error, and returns: a function
 * with a pointer result returns NULL, scan_image() returns without having written anything
 * the caller can rely on. quorvane_last_error() then gives the same message; it is kept per
 * thread and cleared by the next call of any other function of this header on that thread.
 * A handle made earlier always stays valid. Running out of memory fails the call in the same
 * way, with the size that could not be allocated in the message.
 *
 * Threads. The plain exports start no threads and take no locks on their hot paths; only a
 * scan context with more than one thread (QUORVANE_OPT_THREADS) starts workers of its own,
 * which it stops when it is freed. A loaded classifier is read-only: any number of threads and
 * contexts may scan with one handle at once. Debug
 * dumps are numbered by a process-wide atomic counter, so concurrent debug calls get distinct
 * file names. Freeing a handle while another thread uses it is the caller's error.
 *
 * Resources. The library sets no limits of its own beyond the ones below; the host bounds what
 * it passes in. Loading takes time and peak memory in proportion to the file's size (about
 * 10 ms per megabyte and 6 bytes per byte for OpenCV's cascades); files are read only when they are
 * regular files, and a cascade whose weak classifiers would hold more than 2^22 rectangle
 * copies in all, or whose window is 0 pixels wide or high, is refused. A scan's time and
 * memory grow linearly with the frame's pixel count and with the number of window sizes, and
 * with the square of the enlargement cascade width / (window size - 1) of window sizes below
 * the cascade's width: the frame is resized up for them. For example, the 24-pixel
 * frontal-face cascade on a 640 x 480 frame takes about 5 ms with min_face_factor 4 on one
 * thread, and seconds and hundreds of megabytes with 96 (first window 5, enlarged 6 times each
 * way). A min_face_factor of
 * at most height / (cascade width + 1) never enlarges the frame. A failed allocation fails the
 * call, but where the system overcommits memory a very large one may instead get the process
 * killed, so hosts that take cascades or factors from untrusted sources should bound them. A
 * window size whose resized frame would exceed 2^28 pixels (about 2.7 GB) fails the call, and
 * so does one whose resized row stride (width + 8) exceeds (2^31 - 1 - the cascade's widest
 * rectangle corner column) / (its lowest corner row + 1), about 85 million pixels for 24-pixel
 * cascades, before any work on it. scan_image() peaks at 3.8 MB at min_face_factor 4 and 5.2
 * MB at 16 on a 640 x 480 frame with the frontal-face cascade (4.1 and 5.7 times the RGB
 * frame's bytes) and frees everything before it returns.
 *
 * A scan context keeps its buffers between frames, sized by the largest frame it has scanned,
 * and frees them in quorvane_context_free(); a frame's peak is what the context holds after
 * it, and once they have grown a frame allocates nothing. It holds 5 bytes per frame pixel
 * (the drawing, and the grey frame that the palette indices replace; 4 more with the depth,
 * 4 more for a float copy of the grey frame on one thread without AVX-512) and the cascade
 * prepared for the scan (0.6 MB for the frontal-face cascade in heatmap mode, 0.8 MB in
 * detector mode). It also holds about a byte per resized pixel for the window sizes scanned
 * at once (one size at a time with one thread, up to about three frames of resized pixels with
 * more) and each size's resize filter. Each thread adds a task's scratch of about 190 kB (165
 * kB with the depth; with one thread up to 1.5 MB of lane blocks and the resize of the largest
 * size). With the frontal-face cascade on 640 x 480 RGB frames (0.92 MB) in heatmap mode:
 * 2.9 MB with one thread and 4.7-4.8 MB with 15 at min_face_factor 4, 4.3 MB and 6.3 MB at
 * 16; within 8 times the frame with 15 threads in both modes and both views.
 * quorvane_context_memory() tells what a context holds.
 *
 * Output. classifier_new() writes "Using cascade file: <path>" to standard output, and a line
 * starting "Error: " when the file is not well-formed XML; a debug scan writes
 * "Saving debug! <file>". Timing lines go to the log sink, which is off until the host
 * installs one with quorvane_set_log_sink(). quorvane_set_quiet() sends the stream lines to the
 * sink instead.
 */
#ifndef QUORVANE_QUORVANE_H_
#define QUORVANE_QUORVANE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define QUORVANE_VERSION_MAJOR 0
#define QUORVANE_VERSION_MINOR 1
#define QUORVANE_VERSION_PATCH 0
#define QUORVANE_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#  if defined(QUORVANE_BUILDING_LIBRARY)
#    define QUORVANE_API __declspec(dllexport)
#  else
#    define QUORVANE_API __declspec(dllimport)
#  endif
#else
#  define QUORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded cascade. Opaque to the caller. */
typedef struct HaarClassifier HaarClassifier;

/* Loads the cascade XML file at the NUL-terminated UTF-8 path `s` (OpenCV's boosted Haar
 * layout). Returns a new handle, or NULL on failure (see quorvane_last_error()). Every call
 * makes a new, independent classifier. */
QUORVANE_API HaarClassifier* classifier_new(const char* s);

/* Returns 2 * x, wrapping in 32-bit two's complement. A probe that the library can be called. */
QUORVANE_API int32_t test(int32_t x);

/* Scans one frame of width x height pixels from `input` with the cascade `haar` and writes its
 * plasma-coloured heatmap into `buffer`, same layout and size. The first window side is
 * height / min_face_factor pixels; a larger factor looks for smaller objects and costs more.
 * With `debug` set, the frame is first saved to /tmp/last_frame<N>.png, N counting the
 * process's dumps from 1. A NULL haar, input or buffer makes the call do nothing. */
QUORVANE_API void scan_image(HaarClassifier* haar, size_t width, size_t height,
                             const uint8_t* input, uint8_t* buffer, size_t length,
                             size_t min_face_factor, bool debug);

/* Palettes for quorvane_scan_image_palette(). */
enum {
  QUORVANE_PALETTE_BINARY = 0,
  QUORVANE_PALETTE_NIPY_SPECTRAL = 1,
  QUORVANE_PALETTE_VIRIDIS = 2,
  QUORVANE_PALETTE_PLASMA = 3
};

/* As scan_image(), with the heatmap coloured through `palette` (a QUORVANE_PALETTE_* value)
 * instead of plasma. An unknown palette fails the call. */
QUORVANE_API void quorvane_scan_image_palette(HaarClassifier* haar, size_t width, size_t height,
                                              const uint8_t* input, uint8_t* buffer,
                                              size_t length, size_t min_face_factor, bool debug,
                                              int palette);

/* The message of the last failed call of this thread, or NULL when the last call succeeded.
 * The text stays valid until the next call of a quorvane function on this thread. */
QUORVANE_API const char* quorvane_last_error(void);

/* Frees a classifier made by classifier_new(). NULL does nothing. */
QUORVANE_API void quorvane_classifier_free(HaarClassifier* haar);

/* The library's version, "MAJOR.MINOR.PATCH". */
QUORVANE_API const char* quorvane_version(void);

/* ------------------------------------------------------------------------------------------
 * Cascade contents and pictures
 *
 * Read-only views of a loaded cascade: its facts, each stage, weak classifier, tree node and
 * feature, and two pictures drawn by the library itself (so that every binding gets the same
 * bytes): the atlas of every stage's (or weak classifier's) feature rectangles over the
 * enlarged model window, and the weight map of where in the window the cascade looks. Labels
 * are drawn with a small built-in bitmap font.
 *
 * Functions returning int return 0 on success and -1 on failure (a NULL classifier or
 * argument, an index out of range, a struct_size that is too small), with the reason in
 * quorvane_last_error(). Functions that copy a list write up to `capacity` entries into `out`
 * (which may be NULL when capacity is 0) and store the list's full length in `*count`.
 * Structures with a struct_size member must have it set to their sizeof before the call.
 * Pictures are written into a QuorvaneImage (see Scan contexts below).
 * ---------------------------------------------------------------------------------------- */

/* The cascade as a whole. Ranges of an empty set (no stages, no leaves) are 0 to 0. */
typedef struct QuorvaneCascadeInfo {
  uint32_t struct_size;
  uint32_t window_width;       /* the model window, in pixels */
  uint32_t window_height;
  uint32_t max_nodes;          /* the most tree nodes in one weak classifier */
  uint64_t stage_count;
  uint64_t weak_count;         /* weak classifiers of all stages */
  uint64_t node_count;         /* tree nodes of all weak classifiers */
  uint64_t tree_count;         /* weak classifiers with more than one node */
  uint64_t feature_count;      /* the file's feature pool */
  uint64_t tilted_feature_count; /* of the pool, the features marked tilted */
  uint64_t tilted_weak_count;  /* weak classifiers whose first split's feature is tilted */
  uint64_t rect_count;         /* rectangles of all weak classifiers' first-split features */
  double leaf_min, leaf_max;
  double node_threshold_min, node_threshold_max;
  double stage_threshold_min, stage_threshold_max;
  int32_t weight_min, weight_max; /* rectangle weights as loaded (whole numbers) */
  uint32_t leaves_min, leaves_max; /* leaf values per weak classifier */
  /* 1 when the detector mode (QUORVANE_MODE_DETECTOR) can scan the cascade; otherwise
   * quorvane_classifier_detector_problem() says why not. */
  int32_t detector_readable;
  uint32_t reserved;
} QuorvaneCascadeInfo;

typedef struct QuorvaneStage {
  uint32_t struct_size;
  uint32_t reserved;
  uint64_t weak_count;
  uint64_t max_weak_count;     /* as the file declares it */
  double threshold;            /* the stage passes when its weak classifiers sum at least this */
} QuorvaneStage;

/* A weak classifier. The default scan reads only its first split: `feature` (as an upright
 * feature, whatever its tilt), `threshold` and the first two leaves; the detector reads every
 * node. */
typedef struct QuorvaneWeak {
  uint32_t struct_size;
  uint32_t node_count;         /* 0 when the file's node list cannot be read as nodes */
  uint32_t leaf_count;
  uint32_t rect_count;         /* rectangles of the first split's feature */
  int64_t feature;             /* the first split's feature index in the pool; -1 when unknown */
  double threshold;            /* the first split's threshold */
  int32_t tilted;              /* the first split's feature is marked tilted */
  uint32_t reserved;
} QuorvaneWeak;

/* One split of a weak classifier's tree: a child above 0 is the index of the next node, one at
 * or below 0 the leaf at index -child. `left` is taken when the feature value is below the
 * threshold. */
typedef struct QuorvaneNode {
  int32_t left;
  int32_t right;
  uint64_t feature;
  double threshold;
} QuorvaneNode;

typedef struct QuorvaneFeature {
  uint32_t struct_size;
  uint32_t rect_count;
  int32_t tilted;              /* rotated by 45 degrees: (x, y) is the top corner, width runs
                                  down-right and height down-left */
  uint32_t reserved;
} QuorvaneFeature;

typedef struct QuorvaneRect {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
  int32_t weight;
  uint32_t reserved;
} QuorvaneRect;

QUORVANE_API int quorvane_classifier_info(const HaarClassifier* haar, QuorvaneCascadeInfo* out);

/* Why the detector mode cannot scan the cascade: copies the NUL-terminated reason into
 * `buffer` (cut to capacity - 1 bytes; buffer may be NULL when capacity is 0) and returns its
 * full length, 0 when the detector can scan it. (size_t)-1 on failure. */
QUORVANE_API size_t quorvane_classifier_detector_problem(const HaarClassifier* haar,
                                                         char* buffer, size_t capacity);

QUORVANE_API int quorvane_classifier_stage(const HaarClassifier* haar, size_t stage,
                                           QuorvaneStage* out);
QUORVANE_API int quorvane_classifier_weak(const HaarClassifier* haar, size_t stage, size_t weak,
                                          QuorvaneWeak* out);
QUORVANE_API int quorvane_classifier_nodes(const HaarClassifier* haar, size_t stage,
                                           size_t weak, QuorvaneNode* out, size_t capacity,
                                           size_t* count);
QUORVANE_API int quorvane_classifier_leaves(const HaarClassifier* haar, size_t stage,
                                            size_t weak, double* out, size_t capacity,
                                            size_t* count);
/* The rectangles of a weak classifier's first-split feature, what the default scan paints. */
QUORVANE_API int quorvane_classifier_weak_rects(const HaarClassifier* haar, size_t stage,
                                                size_t weak, QuorvaneRect* out,
                                                size_t capacity, size_t* count);
/* A feature of the pool, by index. */
QUORVANE_API int quorvane_classifier_feature(const HaarClassifier* haar, size_t feature,
                                             QuorvaneFeature* out);
QUORVANE_API int quorvane_classifier_feature_rects(const HaarClassifier* haar, size_t feature,
                                                   QuorvaneRect* out, size_t capacity,
                                                   size_t* count);

/* An extra palette for the pictures of this section and quorvane_colour_values(): blue below
 * zero, light grey at zero, red above (zero-centred values). The scans do not take it. */
enum { QUORVANE_PALETTE_DIVERGING = 16 };

/* What the atlas and the weight map draw. Start from quorvane_picture_options_init(). */
typedef struct QuorvanePictureOptions {
  uint32_t struct_size;
  uint32_t cell;               /* picture pixels per window pixel; 0: chosen so that a window
                                  is about 120 pixels wide (240 for a single weight map) */
  uint32_t stage_first;        /* the stages drawn: stage_first ... stage_last (0-based) */
  uint32_t columns;            /* cells per row; 0: chosen for a picture about 4:3 */
  int64_t stage_last;          /* -1: the last stage */
  int32_t per_weak;            /* atlas: one cell per weak classifier instead of per stage */
  int32_t per_stage;           /* weight map: one map per stage instead of one for all */
  int32_t palette;             /* weight map: a QUORVANE_PALETTE_* (default plasma) */
  int32_t labels;              /* nonzero (default): title, captions and legend */
  /* Atlas: a picture (any QUORVANE_FORMAT_*) shown grey under the rectangles, resized to the
   * window; NULL: plain grey. */
  const struct QuorvaneImage* under;
} QuorvanePictureOptions;

/* Sets struct_size and the defaults. */
QUORVANE_API void quorvane_picture_options_init(QuorvanePictureOptions* options);

/* The atlas: each cell is the model window enlarged `cell` times with its weak classifiers'
 * first-split features blended over it one after the other: each pixel tinted by the sign of
 * its net weight (the sum of the weights of the feature's rectangles covering it), amber
 * positive, blue negative, more strongly the larger it is; in cells of at most six weak
 * classifiers each rectangle is outlined too. Tilted features are drawn as the rotated pixels
 * the detector sums. With labels, a title, a legend and per cell its stage (and weak
 * classifier) and weak classifier count.
 * _size gives the picture's size for `options` (NULL: the defaults); the picture call wants
 * `output` (RGB, BGR, RGBA or BGRA) of exactly that size. */
QUORVANE_API int quorvane_classifier_atlas_size(const HaarClassifier* haar,
                                                const QuorvanePictureOptions* options,
                                                uint32_t* width, uint32_t* height);
QUORVANE_API int quorvane_classifier_atlas(const HaarClassifier* haar,
                                           const QuorvanePictureOptions* options,
                                           const struct QuorvaneImage* output);

/* The weight map: per window pixel, over every weak classifier of the stages drawn and every
 * tree node, |the feature's net weight at the pixel| x (the weak classifier's largest leaf -
 * its smallest): how much the pixel can move the stage sums. Coloured through the palette
 * from 0 to the largest value, which the colour bar labels. _size and the picture call as for
 * the atlas. */
QUORVANE_API int quorvane_classifier_weight_map_size(const HaarClassifier* haar,
                                                     const QuorvanePictureOptions* options,
                                                     uint32_t* width, uint32_t* height);
QUORVANE_API int quorvane_classifier_weight_map(const HaarClassifier* haar,
                                                const QuorvanePictureOptions* options,
                                                const struct QuorvaneImage* output);
/* The weight map's values: window_height x window_width doubles per map, row by row, the maps
 * (one, or one per stage drawn) one after the other. */
QUORVANE_API int quorvane_classifier_weight_values(const HaarClassifier* haar,
                                                   const QuorvanePictureOptions* options,
                                                   double* out, size_t capacity,
                                                   size_t* count);

/* Colours width x height int32 values (a drawing, a depth, or the difference of two) into
 * `output` as a scan would: `scale` is a QUORVANE_SCALE_* (FIXED uses lo ... hi), `palette` a
 * QUORVANE_PALETTE_* or QUORVANE_PALETTE_DIVERGING. */
QUORVANE_API int quorvane_colour_values(const int32_t* values, uint32_t width, uint32_t height,
                                        int scale, int64_t lo, int64_t hi, int palette,
                                        const struct QuorvaneImage* output);

/* Log levels for quorvane_set_log_sink(). */
enum {
  QUORVANE_LOG_OFF = 0,
  QUORVANE_LOG_ERROR = 1,
  QUORVANE_LOG_WARN = 2,
  QUORVANE_LOG_INFO = 3,
  QUORVANE_LOG_DEBUG = 4,
  QUORVANE_LOG_TRACE = 5
};

/* Receives one log record: its level, its target ("quorvane_lib" for the exports,
 * "quorvane_lib::tindrel" for the scan), the source file and line that wrote it, and the
 * message. The strings are valid only during the call. Called on the thread that logs. */
typedef void (*quorvane_log_fn)(void* user_data, int level, const char* target,
                                const char* file, uint32_t line, const char* message);

/* Installs the process-wide log sink and the highest level delivered to it. Records above
 * `max_level` are discarded without being formatted. A NULL `fn` turns logging off. */
QUORVANE_API void quorvane_set_log_sink(quorvane_log_fn fn, void* user_data, int max_level);

/* Quiet mode, process-wide and off initially. When on, the lines the library would write to
 * standard output ("Using cascade file: ", "Error: ", "Saving debug! ") go to the log sink at
 * information level and its failure lines to the sink at error level, and nothing is written
 * to either stream. Whether or not it is on, every failure is delivered to an installed sink
 * at error level. */
QUORVANE_API void quorvane_set_quiet(bool quiet);

/* ------------------------------------------------------------------------------------------
 * Scan contexts
 *
 * A scan context is made from a classifier, reused for any number of frames and freed by the
 * caller (the pattern of zstd's ZSTD_CCtx). It owns its scratch buffers, which it keeps between
 * frames (their size follows the largest frame scanned so far), and its worker threads, which
 * it starts on the first scan that needs them and stops when freed or when the thread count
 * changes. Options are set by key, when the context is new or between frames. With default
 * options a context's scan gives exactly the bytes, counts and log lines of scan_image() on the
 * same pixels, whatever the number of threads.
 *
 * One context is used by one thread at a time; many contexts may share one classifier, which
 * must outlive every context made from it. Functions returning int return 0 on success and -1
 * on failure (see quorvane_last_error()); a failed scan leaves the context usable.
 * ---------------------------------------------------------------------------------------- */

typedef struct QuorvaneScanContext QuorvaneScanContext;

/* Option keys for quorvane_context_set_int() / _set_double() and the getters. */
enum {
  /* Frame height / this gives the first window side (default 4; 0 fails the scan). */
  QUORVANE_OPT_MIN_FACE_FACTOR = 1,
  /* A QUORVANE_PALETTE_* value (default plasma). */
  QUORVANE_OPT_PALETTE = 2,
  /* Nonzero: save each input frame to /tmp/last_frame<N>.png first, as scan_image() does. */
  QUORVANE_OPT_DEBUG_DUMP = 3,
  /* Threads for one frame: 1 = the calling thread only (default), 0 = one per core, N (at
   * most 1024). */
  QUORVANE_OPT_THREADS = 4,
  /* QUORVANE_MODE_*: what the scan evaluates (default QUORVANE_MODE_HEATMAP). */
  QUORVANE_OPT_MODE = 5,
  /* Detector mode: the pyramid's scale factor, a double above 1 (default 1.2). */
  QUORVANE_OPT_SCALE_FACTOR = 6,
  /* Detector mode: the smallest window side in pixels; 0 (default) = height / min_face_factor. */
  QUORVANE_OPT_MIN_SIZE = 7,
  /* QUORVANE_VIEW_*: which picture goes to the output (default QUORVANE_VIEW_HEAT). */
  QUORVANE_OPT_VIEW = 8,
  /* Paint only the weak classifiers of stages FIRST…LAST (0-based, inclusive; LAST -1 = the
   * last stage). Windows still run every stage for acceptance and depth. Default 0…-1; a
   * FIRST past the cascade's last stage fails when set, a FIRST after LAST fails the scan. */
  QUORVANE_OPT_STAGE_FIRST = 9,
  QUORVANE_OPT_STAGE_LAST = 10,
  /* QUORVANE_SCALE_*: how drawing values map onto the palette (default per-frame min…max). */
  QUORVANE_OPT_COLOUR_SCALE = 11,
  /* The fixed range of QUORVANE_SCALE_FIXED: LO maps to entry 0, HI to 255, values outside are
   * held at the ends. LO < HI (defaults 0 and 255), or the scan fails, whatever the scale. */
  QUORVANE_OPT_RANGE_LO = 12,
  QUORVANE_OPT_RANGE_HI = 13,
  /* Nonzero: keep what explaining the scan needs (the frame's grey samples, width x height
   * bytes), so that the functions of "Explaining windows" below work on its results.
   * Default 0: nothing is kept and nothing runs. */
  QUORVANE_OPT_EXPLAIN = 14,
  /* Nonzero: after each scan record every evaluated window's fate (implies EXPLAIN). Costs
   * about a plain evaluation of every window and 64 bytes a window; default 0. */
  QUORVANE_OPT_RECORD_WINDOWS = 15
};

enum {
  /* The cascade as a picture: raw feature sums, every window of every size (scan_image()). */
  QUORVANE_MODE_HEATMAP = 0,
  /* The cascade as OpenCV's detectMultiScale evaluates it: OpenCV's grey, bilinear pyramid,
   * variance-normalised features, tilted features and tree weak classifiers. */
  QUORVANE_MODE_DETECTOR = 1
};

enum {
  QUORVANE_VIEW_HEAT = 0,  /* the drawing of firing weak classifiers */
  QUORVANE_VIEW_DEPTH = 1  /* per pixel, the deepest stage reached by a window covering it */
};

enum {
  QUORVANE_SCALE_FRAME = 0,       /* each frame's own min…max (the default) */
  QUORVANE_SCALE_FIXED = 1,       /* QUORVANE_OPT_RANGE_LO…HI */
  QUORVANE_SCALE_ZERO_CENTRE = 2  /* zero at entry 128, the frame's largest magnitude at the ends */
};

/* Pixel formats of QuorvaneImage. */
enum {
  QUORVANE_FORMAT_RGB = 0,
  QUORVANE_FORMAT_BGR = 1,
  QUORVANE_FORMAT_RGBA = 2,
  QUORVANE_FORMAT_BGRA = 3,
  QUORVANE_FORMAT_GREY = 4  /* input only: a grey value g scans as the RGB pixel (g, g, g) */
};

/* QuorvaneImage.flags */
enum {
  /* The buffer's first row is the picture's bottom row (Unity textures, BMP). */
  QUORVANE_IMAGE_BOTTOM_UP = 1
};

/* A frame or output picture in the caller's memory. `data` points at the first byte of the
 * buffer, which is `length` bytes long. Rows are `stride` bytes apart (0: packed, width times
 * the pixel size); a negative stride, or the BOTTOM_UP flag, stores the rows bottom-up, so
 * that the picture's top row is the buffer's last. Alpha is ignored on input and written as
 * 255 on output. Set `struct_size` to sizeof(QuorvaneImage). */
typedef struct QuorvaneImage {
  uint32_t struct_size;
  uint32_t width;
  uint32_t height;
  int32_t format;  /* QUORVANE_FORMAT_* */
  int64_t stride;
  uint32_t flags;  /* QUORVANE_IMAGE_* */
  uint32_t reserved;
  void* data;
  size_t length;
} QuorvaneImage;

/* One window size of the last scan (detector mode: one pyramid level). */
typedef struct QuorvaneLevel {
  uint64_t window_size;     /* window side in frame pixels */
  double scale;             /* frame pixels per pixel of the resized frame */
  uint32_t resized_width;
  uint32_t resized_height;
  uint64_t positions;       /* window positions evaluated */
} QuorvaneLevel;

/* A window in frame pixels. */
typedef struct QuorvaneBox {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} QuorvaneBox;

/* Makes a context for `haar` with default options; NULL on failure. */
QUORVANE_API QuorvaneScanContext* quorvane_context_new(const HaarClassifier* haar);

/* Stops the context's threads and frees it with everything it holds. NULL does nothing. */
QUORVANE_API void quorvane_context_free(QuorvaneScanContext* ctx);

/* Sets an integer option; a value outside the option's range fails and changes nothing. */
QUORVANE_API int quorvane_context_set_int(QuorvaneScanContext* ctx, int key, int64_t value);
/* Sets a floating-point option (QUORVANE_OPT_SCALE_FACTOR). */
QUORVANE_API int quorvane_context_set_double(QuorvaneScanContext* ctx, int key, double value);
QUORVANE_API int quorvane_context_get_int(const QuorvaneScanContext* ctx, int key,
                                          int64_t* value);
QUORVANE_API int quorvane_context_get_double(const QuorvaneScanContext* ctx, int key,
                                             double* value);
/* The values the integer option `key` accepts, both ends included, into *lowest and *highest
 * (either may be NULL): what quorvane_context_set_int() checks; for QUORVANE_OPT_STAGE_FIRST the
 * highest is the context's cascade's last stage. Fails for an unknown key and
 * for QUORVANE_OPT_SCALE_FACTOR, which takes any finite double above 1. Bindings check their
 * callers' values against it rather than keeping ranges of their own. */
QUORVANE_API int quorvane_context_option_range(const QuorvaneScanContext* ctx, int key,
                                               int64_t* lowest, int64_t* highest);

/* Scans `input` (any QUORVANE_FORMAT_*) and, unless `output` is NULL, writes the coloured
 * picture into `output` (RGB, BGR, RGBA or BGRA, the input's width and height). The input is
 * read completely before the output is written, so the two may share memory. A scan without
 * output colours nothing and writes no "heatmap: " log line. The raw results below stay
 * readable until the next scan or until the context is freed. */
QUORVANE_API int quorvane_context_scan(QuorvaneScanContext* ctx, const QuorvaneImage* input,
                                       const QuorvaneImage* output);

/* The last scan's signed drawing, the values the picture was normalised from: width x height
 * int32 cells, row by row from the top. NULL (and 0 x 0) when the last scan failed or there was
 * none yet. `width` and `height` may be NULL. */
QUORVANE_API const int32_t* quorvane_context_drawing(const QuorvaneScanContext* ctx,
                                                     uint32_t* width, uint32_t* height);

/* The last scan's per-pixel depth: the number of stages run by the deepest window covering the
 * pixel (0 where none did), width x height int32 cells as the drawing. Recorded only by scans
 * with QUORVANE_VIEW_DEPTH; NULL (and 0 x 0) otherwise. */
QUORVANE_API const int32_t* quorvane_context_depth(const QuorvaneScanContext* ctx,
                                                   uint32_t* width, uint32_t* height);

/* The last scan's accepted and rejected window counts (32-bit, wrapping as the log shows).
 * Fails when there are no results; either pointer may be NULL. */
QUORVANE_API int quorvane_context_counts(const QuorvaneScanContext* ctx, int32_t* accepted,
                                         int32_t* rejected);

/* Copies up to `capacity` levels of the last scan into `out` (may be NULL when capacity is 0)
 * and returns how many there are. */
QUORVANE_API size_t quorvane_context_levels(const QuorvaneScanContext* ctx, QuorvaneLevel* out,
                                            size_t capacity);

/* Copies up to `capacity` of the last scan's detections, the windows that passed every stage,
 * in frame pixels, into `out` and returns how many there are. */
QUORVANE_API size_t quorvane_context_detections(const QuorvaneScanContext* ctx,
                                                QuorvaneBox* out, size_t capacity);

/* The detections grouped as OpenCV's groupRectangles does (boxes with at least
 * `min_neighbours` similar boxes, similarity `eps`, 0.2 in OpenCV's detector): copies up to
 * `capacity` into `out` and returns how many there are. min_neighbours 0 returns them as they
 * are; a negative min_neighbours, or an eps that is negative or not finite, fails (0). */
QUORVANE_API size_t quorvane_context_grouped(const QuorvaneScanContext* ctx,
                                             int32_t min_neighbours, double eps,
                                             QuorvaneBox* out, size_t capacity);

/* The bytes the context holds now: its scratch buffers, its results and its threads' stacks'
 * own buffers (not the stacks themselves). */
QUORVANE_API size_t quorvane_context_memory(const QuorvaneScanContext* ctx);

/* ------------------------------------------------------------------------------------------
 * Explaining windows
 *
 * Why a window was found or missed, stage by stage, on the last scan of a context that had
 * QUORVANE_OPT_EXPLAIN (or QUORVANE_OPT_RECORD_WINDOWS) set. Each window is evaluated again
 * with the scan's own arithmetic (the heatmap scan's raw feature sums, or the detector's
 * normalised features and trees), so its verdict and depth are the scan's. Without such a
 * scan these functions fail and change nothing.
 * ---------------------------------------------------------------------------------------- */

/* QuorvaneWindow.verdict and QuorvaneTrace.verdict */
enum {
  QUORVANE_VERDICT_REJECTED = 0,     /* a stage's sum fell below its threshold */
  QUORVANE_VERDICT_ACCEPTED = 1,     /* every stage passed: a detection */
  QUORVANE_VERDICT_LOW_CONTRAST = 2  /* detector mode: too flat to evaluate, no stage ran */
};

/* One evaluated window. */
typedef struct QuorvaneWindow {
  QuorvaneBox box;    /* frame pixels, as the detections give them */
  uint32_t level;     /* index into quorvane_context_levels() */
  uint32_t x, y;      /* position in the level's resized frame */
  int32_t depth;      /* stages run: i + 1 when stage i rejected it, all when it passed */
  int32_t stage;      /* the stage that stopped it, or the last stage; -1 when none ran */
  double sum;         /* that stage's sum */
  double threshold;   /* the threshold the sum was compared with; margin = sum - threshold */
  int32_t verdict;    /* QUORVANE_VERDICT_* */
  uint32_t reserved;
} QuorvaneWindow;

/* The detections (as quorvane_context_grouped() gives them for the same min_neighbours and
 * eps; min_neighbours 0: the raw ones) with the confidences OpenCV's detectMultiScale3 with
 * outputRejectLevels gives: `levels` the stages passed, `weights` the last stage's sum; a
 * group takes its highest level and that level's largest weight. Copies up to `capacity` of
 * each into the three arrays (any may be NULL) and returns how many there are. */
QUORVANE_API size_t quorvane_context_confidences(const QuorvaneScanContext* ctx,
                                                 int32_t min_neighbours, double eps,
                                                 QuorvaneBox* boxes, int32_t* levels,
                                                 double* weights, size_t capacity);

/* The windows of the last scan that ran at least `min_depth` stages, in scan order (level by
 * level; heatmap mode column by column, detector mode row by row), recorded by a scan with
 * QUORVANE_OPT_RECORD_WINDOWS. Copies up to `capacity` into `out` and returns how many there
 * are. */
QUORVANE_API size_t quorvane_context_windows(const QuorvaneScanContext* ctx, int32_t min_depth,
                                             QuorvaneWindow* out, size_t capacity);

/* Per level, the positions of the detector's step grid that it passed over because the window
 * before them failed the first stage (0 in heatmap mode), recorded with the windows. Copies
 * up to `capacity` counts and returns the number of levels. */
QUORVANE_API size_t quorvane_context_skipped(const QuorvaneScanContext* ctx, uint64_t* out,
                                             size_t capacity);

/* One stage of a traced window. Its weak classifiers' nodes are nodes[first_node] …
 * nodes[first_node + node_count - 1]. */
typedef struct QuorvaneTraceStage {
  double sum;
  double threshold;  /* as compared (detector mode: less 1e-5, in 32-bit floats) */
  int32_t passed;    /* 1 when the sum reached the threshold */
  uint32_t first_node;
  uint32_t node_count;
  uint32_t reserved;
} QuorvaneTraceStage;

/* One node of a weak classifier's tree as the window took it (a stump has one node). */
typedef struct QuorvaneTraceNode {
  uint32_t stage;
  uint32_t weak;         /* weak classifier within the stage */
  uint32_t node;         /* node within its tree */
  int32_t fired;         /* 1: value >= threshold, the node went right (and paints) */
  int64_t feature;       /* index in the file's feature pool, -1 when it gave none */
  double value;          /* the feature value as compared (detector mode: normalised) */
  double threshold;      /* the node's threshold as compared */
  double leaf;           /* the leaf added to the stage sum, when leaf_taken */
  int32_t leaf_taken;    /* 1: the walk ended at this node */
  int32_t tilted;        /* 1: a rotated feature */
  uint32_t first_rect;   /* its rectangles: rects[first_rect …] */
  uint32_t rect_count;
} QuorvaneTraceNode;

/* A rectangle of a node's feature in cascade-window pixels (a tilted one: its top corner
 * and the lengths of its two sides, running down-right and down-left). */
typedef struct QuorvaneTraceRect {
  int32_t x, y, width, height;
  int32_t weight;
  uint32_t reserved;
} QuorvaneTraceRect;

/* What quorvane_context_trace() found. Set `struct_size` to sizeof(QuorvaneTrace). */
typedef struct QuorvaneTrace {
  uint32_t struct_size;
  uint32_t level;          /* the level evaluated */
  uint64_t window_size;    /* its window side in frame pixels */
  double scale;            /* frame pixels per level pixel */
  QuorvaneWindow window;   /* the window evaluated and its fate */
  int32_t exact;           /* 1 when the box asked for is this window's own box */
  uint32_t reserved;
  double norm;             /* detector mode: the window's variance normalisation factor */
  double margin;           /* the stopping (or last) stage's sum minus its threshold */
  uint32_t stage_count;    /* entries of the three arrays the trace has */
  uint32_t node_count;
  uint32_t rect_count;
  uint32_t reserved2;
} QuorvaneTrace;

/* Evaluates the window the last scan evaluated nearest to `box` (in frame pixels): the level
 * with the nearest window side (heatmap mode: the level whose windows have the box's side,
 * which must be one that was scanned) and the nearest position that level evaluated, and
 * writes its whole evaluation: `trace` and up to the capacities of stages, nodes and
 * rectangles (an array may be NULL when its capacity is 0; trace->*_count say how many
 * there are, so a caller may ask with 0 capacities first). Fails, writing nothing, for a box
 * outside the frame or smaller than the cascade window. */
QUORVANE_API int quorvane_context_trace(const QuorvaneScanContext* ctx, QuorvaneBox box,
                                        QuorvaneTrace* trace, QuorvaneTraceStage* stages,
                                        size_t stage_capacity, QuorvaneTraceNode* nodes,
                                        size_t node_capacity, QuorvaneTraceRect* rects,
                                        size_t rect_capacity);

/* The windows of the last scan whose intersection over union with `box` is at least `min_iou`
 * (0 < min_iou <= 1; 0.5 is a fair match), deepest first, then by margin: why a box that
 * should be an object was or was not found. Copies up to `capacity` windows into `out` and
 * their overlaps into `iou` (may be NULL) and returns how many there are; fails (0) for a box
 * that quorvane_context_trace() refuses. Evaluates the windows on the context's threads. */
QUORVANE_API size_t quorvane_context_why_missed(QuorvaneScanContext* ctx, QuorvaneBox box,
                                                double min_iou, QuorvaneWindow* out,
                                                double* iou, size_t capacity);

/* The picture of quorvane_context_trace()'s window, as packed RGB: the window's pixels
 * enlarged with the rectangles of the weak classifiers that fired in `stage` drawn over them
 * (positive weights amber, negative blue as in the atlas, tilted ones rotated; stage -1: the
 * stage that stopped the window, or the last), every stage run as a small panel, and a chart
 * of every stage's sum against its threshold with the rejecting stage marked. Writes the picture's
 * size to `width` and `height` and, when `length` is at least 3 * width * height, the picture
 * into `rgb` (NULL with length 0 asks for the size only). Fails for the boxes that
 * quorvane_context_trace() refuses. */
QUORVANE_API int quorvane_context_explain_picture(const QuorvaneScanContext* ctx, QuorvaneBox box,
                                                  int32_t stage, uint8_t* rgb, size_t length,
                                                  uint32_t* width, uint32_t* height);

/* Outlines each of `count` windows over the packed RGB picture (width x height, `rgb` at least
 * 3 * width * height bytes) in a viridis colour for its depth, from min_depth (dark blue) to
 * max_depth (yellow), deeper ones over shallower ones and detections two pixels wide, and
 * draws a legend of the colours in the top right corner: the near misses of a scan. */
QUORVANE_API int quorvane_draw_windows(uint8_t* rgb, uint32_t width, uint32_t height,
                                       const QuorvaneWindow* windows, size_t count,
                                       int32_t min_depth, int32_t max_depth);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QUORVANE_QUORVANE_H_ */
