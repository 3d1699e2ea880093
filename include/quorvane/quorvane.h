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
 * Threads. The library starts no threads and takes no locks on its hot paths. A loaded
 * classifier is read-only: any number of threads may scan with one handle at once. Debug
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
 * the cascade's width: the frame is resized up for them. Memory peaks at about 10 bytes per
 * frame pixel plus 40 bytes per pixel of the largest resized frame. For example, the 24-pixel
 * frontal-face cascade on a 640 x 480 frame takes about 10 ms and 2 MB with min_face_factor 4,
 * and 8 s and 450 MB with 96 (first window 5, enlarged 6 times each way). A min_face_factor of
 * at most height / (cascade width + 1) never enlarges the frame. A failed allocation fails the
 * call, but where the system overcommits memory a very large one may instead get the process
 * killed, so hosts that take cascades or factors from untrusted sources should bound them. A
 * window size whose resized frame would exceed 2^28 pixels (about 2.7 GB) fails the call.
 *
 * Output. classifier_new() writes "Using cascade file: <path>" to standard output, and a line
 * starting "Error: " when the file is not well-formed XML; a debug scan writes
 * "Saving debug! <file>". Timing lines go to the log sink, which is off until the host
 * installs one with quorvane_set_log_sink().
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

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QUORVANE_QUORVANE_H_ */
