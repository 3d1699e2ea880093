// The C boundary: each export checks its arguments, calls the C++ core and turns any failure
// into the C behaviour through guarded().
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/check.h"
#include "common/console.h"
#include "common/log.h"
#include "common/utf8.h"
#include "heatmap/heatmap.h"
#include "lib/boundary.h"
#include "lib/classifier_handle.h"
#include "lib/frame_scan.h"
#include "quorvane/quorvane.h"
#include "tindrel/cascade.h"

namespace {

using quorvane::lib::guarded;
using quorvane::lib::guarded_void;

// Two types share this name: the unqualified HaarClassifier is the C handle, a record around the
// quorvane::tindrel::HaarClassifier that the scans reach as its `model`. A failed check leaves
// through the guarded() in classifier_new.
HaarClassifier* load_classifier(const char* s) {
  QV_CHECK_MSG(s != nullptr, "assertion failed: !s.is_null()");
  const std::string_view path(s, std::strlen(s));
  // The prefix covers the whole path only when every byte is valid. With a bad third byte it is 2,
  // and the message can say where the path breaks.
  const std::size_t valid = quorvane::common::utf8_valid_prefix(path);
  QV_CHECK_MSG(valid == path.size(), "cascade path is not valid UTF-8: invalid byte after the first "
                                         << valid << " valid bytes");
  quorvane::common::print_line("Using cascade file: " + std::string(path));
  auto loaded = quorvane::tindrel::HaarClassifier::from_xml(path);
  QV_CHECK_MSG(loaded.has_value(), "cannot load cascade \"" << path
                                                            << "\": " << loaded.error().describe());
  // The unique_ptr owns the record up to the release below; from there the C caller owns it, until
  // quorvane_classifier_free.
  auto record = std::make_unique<HaarClassifier>(HaarClassifier{std::move(*loaded)});
  return record.release();
}

}  // namespace

extern "C" {

// The nullptr is what the caller gets on failure, with the reason left for quorvane_last_error.
QUORVANE_API HaarClassifier* classifier_new(const char* s) {
  return guarded<HaarClassifier*>(nullptr, [&] { return load_classifier(s); });
}

QUORVANE_API int32_t test(int32_t x) {
  quorvane::lib::clear_last_error();
  // Doubled as unsigned, because signed overflow is undefined: INT32_MAX gives 0xFFFFFFFE, which
  // converts back to -2, and INT32_MIN gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(x) * 2u);
}

QUORVANE_API void scan_image(HaarClassifier* haar, size_t width, size_t height,
                             const uint8_t* input, uint8_t* buffer, size_t length,
                             size_t min_face_factor, bool debug) {
  guarded_void([&] {
    // A null pointer ends the call quietly, as a success that writes nothing. The sizes are left
    // to scan_frame, which compares them with `length`.
    if (haar == nullptr || input == nullptr || buffer == nullptr) return;
    quorvane::lib::scan_frame(haar->model, {width, height, input, buffer, length},
                              min_face_factor, debug, quorvane::heatmap::ColorMaps::Plasma);
  });
}

QUORVANE_API void quorvane_scan_image_palette(HaarClassifier* haar, size_t width, size_t height,
                                              const uint8_t* input, uint8_t* buffer,
                                              size_t length, size_t min_face_factor, bool debug,
                                              int palette) {
  guarded_void([&] {
    if (haar == nullptr || input == nullptr || buffer == nullptr) return;
    // Looked up only after the null checks, so a call with both a null buffer and an unknown
    // palette returns without an error.
    const auto maps = quorvane::heatmap::color_maps_from_int(palette);
    QV_CHECK_MSG(maps.has_value(), "unknown palette " << palette);
    quorvane::lib::scan_frame(haar->model, {width, height, input, buffer, length},
                              min_face_factor, debug, *maps);
  });
}

// Does not clear the message first, as its neighbours do: that would erase the very text being
// asked for.
QUORVANE_API const char* quorvane_last_error(void) { return quorvane::lib::last_error(); }

QUORVANE_API void quorvane_classifier_free(HaarClassifier* haar) {
  quorvane::lib::clear_last_error();
  // The record is destroyed when `owned` goes out of scope; null does nothing. The pointer must
  // come from classifier_new and be freed only once.
  std::unique_ptr<HaarClassifier> owned(haar);
}

QUORVANE_API const char* quorvane_version(void) {
  quorvane::lib::clear_last_error();
  return QUORVANE_VERSION_STRING;
}

QUORVANE_API void quorvane_set_log_sink(quorvane_log_fn fn, void* user_data, int max_level) {
  guarded_void([&] {
    // Checked before the cast, so that only levels from OFF to TRACE reach the sink as a LogLevel.
    QV_CHECK_MSG(max_level >= QUORVANE_LOG_OFF && max_level <= QUORVANE_LOG_TRACE,
                 "log level " << max_level << " is not one of QUORVANE_LOG_OFF…TRACE");
    quorvane::common::set_log_sink(fn, user_data,
                                   static_cast<quorvane::common::LogLevel>(max_level));
  });
}

QUORVANE_API void quorvane_set_quiet(bool quiet) {
  quorvane::lib::clear_last_error();
  quorvane::common::set_quiet(quiet);
}

}  // extern "C"
