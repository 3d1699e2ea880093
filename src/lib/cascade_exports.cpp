// The cascade-contents and picture exports: thin translators from the C structures to the
// cascade views and back.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cascade_view/cascade_view.h"
#include "common/check.h"
#include "lib/boundary.h"
#include "lib/classifier_handle.h"
#include "lib/image_view.h"
#include "quorvane/quorvane.h"
#include "tindrel/scan.h"

namespace {

using quorvane::lib::guarded;
using quorvane::lib::guarded_void;
namespace cv = quorvane::cascade_view;
namespace tindrel = quorvane::tindrel;

// Lets C callers read a cascade's contents by index and paint pictures of it into buffers they
// own. Each classifier query turns the handle into its model, checks every index on the way down,
// then fills a structure or array of the caller's. The picture calls translate the C options once,
// pass them to the cascade view and write its RGB result through one shared pixel writer, while
// the size calls build the same options and stop at the layout. Colouring raw values needs no
// classifier but ends in that same writer. No state is kept between calls, so the order of calls
// is free.
const tindrel::HaarClassifier& model_of(const HaarClassifier* haar) {
  QV_CHECK_MSG(haar != nullptr, "the classifier is NULL");
  return haar->model;
}

// Gives access to a structure the caller owns, once its declared size is known to cover T. The
// caller must set struct_size before the call. A larger size passes, so code built with a longer
// structure is accepted and only the sizeof(T) bytes known here are touched.
template <class T>
T& out_struct(T* out, const char* name) {
  // Must come before the size check, which already reads through the pointer.
  QV_CHECK_MSG(out != nullptr, name << " is NULL");
  QV_CHECK_MSG(out->struct_size >= sizeof(T),
               name << ".struct_size is " << out->struct_size << ", not sizeof(" << name
                    << ") = " << sizeof(T));
  return *out;
}

// Stages count from 0, so a cascade of 25 stages accepts 0 to 24. The returned reference points
// into the model and lives no longer than the handle does.
const tindrel::HaarClassifierStage& stage_of(const tindrel::HaarClassifier& c, size_t stage) {
  QV_CHECK_MSG(stage < c.stages.size(),
               "stage " << stage << " is past the cascade's " << c.stages.size() << " stages");
  return c.stages[stage];
}

const tindrel::HaarClassifierStageClassifier& weak_of(const tindrel::HaarClassifier& c,
                                                       size_t stage, size_t weak) {
  // The stage is checked first, so a bad stage is reported as such and never used to reach a weak
  // classifier.
  const auto& s = stage_of(c, stage);
  QV_CHECK_MSG(weak < s.weak_classifiers.size(),
               "weak classifier " << weak << " is past stage " << stage << "'s "
                                  << s.weak_classifiers.size());
  return s.weak_classifiers[weak];
}

// Looks in the cascade's own feature list. The weak classifier queries read the feature held
// inside the weak classifier instead.
const tindrel::HaarClassifierFeature& feature_of(const tindrel::HaarClassifier& c,
                                                 size_t feature) {
  QV_CHECK_MSG(feature < c.features.size(),
               "feature " << feature << " is past the cascade's " << c.features.size()
                          << " features");
  return c.features[feature];
}

// Copies up to `capacity` of `items` into `out`, converted by `convert`; the length to `count`.
template <class Out, class In, class F>
int copy_list(const std::vector<In>& items, Out* out, size_t capacity, size_t* count,
              F convert) {
  // The return value is only a status, so count is the one way to learn the length and may not be
  // left out.
  QV_CHECK_MSG(count != nullptr, "count is NULL");
  // A NULL array with a capacity of 0 is allowed: that is how a caller asks for the length before
  // allocating.
  QV_CHECK_MSG(out != nullptr || capacity == 0,
               "the output array is NULL with a capacity of " << capacity);
  // With 7 items and a capacity of 4, four are written and count becomes 7, which tells the caller
  // that the array was too short.
  const size_t n = std::min(capacity, items.size());
  for (size_t i = 0; i < n; ++i) out[i] = convert(items[i]);
  *count = items.size();
  return 0;
}

// The trailing 0 fills the last member of the C structure, which takes nothing from the model.
QuorvaneRect rect_of(const tindrel::HaarClassifierFeatureRect& r) {
  return {r.tl_x, r.tl_y, r.width, r.height, r.weight, 0};
}

// Builds the view's options from the C ones, with NULL standing for the defaults. Both the size
// and the drawing exports go through here, so equal options reach the layout and the picture
// alike.
cv::PictureOptions picture_options(const tindrel::HaarClassifier& c,
                                   const QuorvanePictureOptions* options) {
  QuorvanePictureOptions o;
  quorvane_picture_options_init(&o);
  if (options != nullptr) {
    // The assignment below reads sizeof(QuorvanePictureOptions) bytes from the caller, so a
    // shorter structure has to be refused first.
    QV_CHECK_MSG(options->struct_size >= sizeof(QuorvanePictureOptions),
                 "QuorvanePictureOptions.struct_size is " << options->struct_size << ", not "
                                                          << sizeof(QuorvanePictureOptions));
    // Replaces every default at once, without merging. A caller who zero-fills the structure
    // instead of using the init function gets stage_last 0, not -1.
    o = *options;
  }
  cv::PictureOptions p;
  p.cell = o.cell;
  p.stage_first = o.stage_first;
  p.stage_last = o.stage_last;
  p.columns = o.columns;
  // The C side has no bool, so any nonzero int switches the option on.
  p.per_weak = o.per_weak != 0;
  p.per_stage = o.per_stage != 0;
  p.palette = o.palette;
  p.labels = o.labels != 0;
  if (o.under != nullptr) {
    const quorvane::common::FrameView frame = quorvane::lib::input_view(o.under);
    // Averaging areas needs at least one source pixel.
    QV_CHECK_MSG(frame.width > 0 && frame.height > 0, "the picture under the atlas is empty");
    quorvane::common::GreyImage grey(frame.width, frame.height);
    quorvane::common::grey_rows(frame, 0, frame.height, grey.samples().data());
    // The picture is brought to the cascade's window size whatever its own shape: 640 x 480 under
    // a 24 x 24 cascade becomes 24 x 24, without keeping its proportions.
    p.under = cv::area_resize(grey, c.width, c.height);
  }
  return p;
}

// Converts a packed RGB image to the caller's pixel format, row by row. The image's own size is
// passed to output_view as the size the output is meant for.
void write_picture(const quorvane::common::RgbImage& img, const QuorvaneImage* output) {
  QV_CHECK_MSG(output != nullptr, "the output image is NULL");
  const quorvane::lib::PictureView view =
      quorvane::lib::output_view(*output, img.width(), img.height());
  const unsigned bpp = quorvane::common::bytes_per_pixel(view.format);
  const bool bgr = view.format == quorvane::common::PixelFormat::Bgr ||
                   view.format == quorvane::common::PixelFormat::Bgra;
  const std::uint8_t* src = img.samples().data();
  // The source pointer runs on from row to row because the image has no gaps, while the target
  // asks for each row's start, since the caller's rows may be padded.
  for (std::uint32_t y = 0; y < img.height(); ++y) {
    std::uint8_t* dst = view.row(y);
    for (std::uint32_t x = 0; x < img.width(); ++x, src += 3, dst += bpp) {
      // For a BGR target the outer channels swap: a source pixel of 10, 20, 30 is written as 30,
      // 20, 10.
      dst[0] = bgr ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = bgr ? src[0] : src[2];
      // Four-byte formats get a full last byte, because the source has only three channels.
      if (bpp == 4) dst[3] = 255;
    }
  }
}

// Either pointer may be NULL when only one dimension is wanted. The constant 0 lets the size
// exports return this call directly as their success status.
int picture_size(const cv::Layout& l, uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = l.width;
  if (height != nullptr) *height = l.height;
  return 0;
}

}  // namespace

extern "C" {

QUORVANE_API int quorvane_classifier_info(const HaarClassifier* haar, QuorvaneCascadeInfo* out) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    QuorvaneCascadeInfo& i = out_struct(out, "QuorvaneCascadeInfo");
    const cv::Facts f = cv::facts(c);
    // The next assignment clears the whole structure, so the caller's size is kept aside and put
    // back. It may be larger than the size known here.
    const uint32_t size = i.struct_size;
    i = QuorvaneCascadeInfo{};
    i.struct_size = size;
    i.window_width = f.window_width;
    i.window_height = f.window_height;
    i.max_nodes = f.max_nodes;
    i.stage_count = f.stage_count;
    i.weak_count = f.weak_count;
    i.node_count = f.node_count;
    i.tree_count = f.tree_count;
    i.feature_count = f.feature_count;
    i.tilted_feature_count = f.tilted_feature_count;
    i.tilted_weak_count = f.tilted_weak_count;
    i.rect_count = f.rect_count;
    i.leaf_min = f.leaf_min;
    i.leaf_max = f.leaf_max;
    i.node_threshold_min = f.node_threshold_min;
    i.node_threshold_max = f.node_threshold_max;
    i.stage_threshold_min = f.stage_threshold_min;
    i.stage_threshold_max = f.stage_threshold_max;
    i.weight_min = f.weight_min;
    i.weight_max = f.weight_max;
    i.leaves_min = f.leaves_min;
    i.leaves_max = f.leaves_max;
    // An empty problem text is the sign that the detector can read the cascade; the text itself
    // comes from quorvane_classifier_detector_problem.
    i.detector_readable = cv::detector_problem(c).empty() ? 1 : 0;
    return 0;
  });
}

// Returns the full length of the text without its terminator, so a buffer of that length plus 1
// holds it all. Since 0 means that there is no problem, failure is the largest size_t instead.
QUORVANE_API size_t quorvane_classifier_detector_problem(const HaarClassifier* haar,
                                                         char* buffer, size_t capacity) {
  return guarded(static_cast<size_t>(-1), [&]() -> size_t {
    const auto& c = model_of(haar);
    QV_CHECK_MSG(buffer != nullptr || capacity == 0,
                 "the buffer is NULL with a capacity of " << capacity);
    const std::string problem = cv::detector_problem(c);
    if (capacity > 0) {
      // One byte is reserved for the terminator: a capacity of 5 and a text of 12 characters give
      // 4 characters and a zero byte, and 12 is returned. The subtraction would wrap around for a
      // capacity of 0, hence the test above.
      const size_t n = std::min(capacity - 1, problem.size());
      std::memcpy(buffer, problem.data(), n);
      buffer[n] = '\0';
    }
    return problem.size();
  });
}

// Fields are assigned one at a time, so struct_size stays as the caller set it.
QUORVANE_API int quorvane_classifier_stage(const HaarClassifier* haar, size_t stage,
                                           QuorvaneStage* out) {
  return guarded(-1, [&] {
    const auto& s = stage_of(model_of(haar), stage);
    QuorvaneStage& o = out_struct(out, "QuorvaneStage");
    o.reserved = 0;
    o.weak_count = s.weak_classifiers.size();
    o.max_weak_count = s.max_weak_count;
    o.threshold = s.treshold;
    return 0;
  });
}

QUORVANE_API int quorvane_classifier_weak(const HaarClassifier* haar, size_t stage, size_t weak,
                                          QuorvaneWeak* out) {
  return guarded(-1, [&] {
    const auto& w = weak_of(model_of(haar), stage, weak);
    QuorvaneWeak& o = out_struct(out, "QuorvaneWeak");
    o.node_count = static_cast<uint32_t>(w.nodes.size());
    o.leaf_count = static_cast<uint32_t>(w.leaf_values.size());
    // Counts the same list that quorvane_classifier_weak_rects copies, so it can be used to size
    // that array.
    o.rect_count = static_cast<uint32_t>(w.feature.rects.size());
    // Reports the first node's feature only; a tree with more nodes may use others, which
    // quorvane_classifier_nodes lists. The field is signed so that -1 can stand for a weak
    // classifier without nodes.
    o.feature = w.nodes.empty() ? -1 : static_cast<int64_t>(w.nodes.front().feature_index);
    o.threshold = w.threshold;
    o.tilted = w.feature.tilted_in_file ? 1 : 0;
    o.reserved = 0;
    return 0;
  });
}

QUORVANE_API int quorvane_classifier_nodes(const HaarClassifier* haar, size_t stage,
                                           size_t weak, QuorvaneNode* out, size_t capacity,
                                           size_t* count) {
  return guarded(-1, [&] {
    const auto& w = weak_of(model_of(haar), stage, weak);
    return copy_list(w.nodes, out, capacity, count, [](const tindrel::HaarClassifierTreeNode& n) {
      return QuorvaneNode{n.left, n.right, n.feature_index, n.threshold};
    });
  });
}

QUORVANE_API int quorvane_classifier_leaves(const HaarClassifier* haar, size_t stage,
                                            size_t weak, double* out, size_t capacity,
                                            size_t* count) {
  return guarded(-1, [&] {
    const auto& w = weak_of(model_of(haar), stage, weak);
    return copy_list(w.leaf_values, out, capacity, count, [](double v) { return v; });
  });
}

QUORVANE_API int quorvane_classifier_weak_rects(const HaarClassifier* haar, size_t stage,
                                                size_t weak, QuorvaneRect* out,
                                                size_t capacity, size_t* count) {
  return guarded(-1, [&] {
    const auto& w = weak_of(model_of(haar), stage, weak);
    return copy_list(w.feature.rects, out, capacity, count, rect_of);
  });
}

QUORVANE_API int quorvane_classifier_feature(const HaarClassifier* haar, size_t feature,
                                             QuorvaneFeature* out) {
  return guarded(-1, [&] {
    const auto& f = feature_of(model_of(haar), feature);
    QuorvaneFeature& o = out_struct(out, "QuorvaneFeature");
    o.rect_count = static_cast<uint32_t>(f.rects.size());
    o.tilted = f.tilted_in_file ? 1 : 0;
    o.reserved = 0;
    return 0;
  });
}

QUORVANE_API int quorvane_classifier_feature_rects(const HaarClassifier* haar, size_t feature,
                                                   QuorvaneRect* out, size_t capacity,
                                                   size_t* count) {
  return guarded(-1, [&] {
    const auto& f = feature_of(model_of(haar), feature);
    return copy_list(f.rects, out, capacity, count, rect_of);
  });
}

// Overwrites the whole structure, so it has to run before the caller sets any field. The same
// values serve as defaults when a picture call gets NULL options.
QUORVANE_API void quorvane_picture_options_init(QuorvanePictureOptions* options) {
  guarded_void([&] {
    QV_CHECK_MSG(options != nullptr, "the options are NULL");
    *options = QuorvanePictureOptions{};
    // Without this the structure would fail the size check in picture_options.
    options->struct_size = sizeof(QuorvanePictureOptions);
    options->stage_last = -1;
    options->palette = QUORVANE_PALETTE_PLASMA;
    options->labels = 1;
  });
}

// Pass the same options here as to quorvane_classifier_atlas, because the layout depends on them.
QUORVANE_API int quorvane_classifier_atlas_size(const HaarClassifier* haar,
                                                const QuorvanePictureOptions* options,
                                                uint32_t* width, uint32_t* height) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    return picture_size(cv::atlas_layout(c, picture_options(c, options)), width, height);
  });
}

QUORVANE_API int quorvane_classifier_atlas(const HaarClassifier* haar,
                                           const QuorvanePictureOptions* options,
                                           const QuorvaneImage* output) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    write_picture(cv::atlas(c, picture_options(c, options)), output);
    return 0;
  });
}

QUORVANE_API int quorvane_classifier_weight_map_size(const HaarClassifier* haar,
                                                     const QuorvanePictureOptions* options,
                                                     uint32_t* width, uint32_t* height) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    return picture_size(cv::weight_map_layout(c, picture_options(c, options)), width, height);
  });
}

QUORVANE_API int quorvane_classifier_weight_map(const HaarClassifier* haar,
                                                const QuorvanePictureOptions* options,
                                                const QuorvaneImage* output) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    write_picture(cv::weight_map(c, picture_options(c, options)), output);
    return 0;
  });
}

// Gives the numbers as doubles instead of a picture, computed anew on each call, including one
// that only asks for the count.
QUORVANE_API int quorvane_classifier_weight_values(const HaarClassifier* haar,
                                                   const QuorvanePictureOptions* options,
                                                   double* out, size_t capacity,
                                                   size_t* count) {
  return guarded(-1, [&] {
    const auto& c = model_of(haar);
    return copy_list(cv::weight_values(c, picture_options(c, options)), out, capacity, count,
                     [](double v) { return v; });
  });
}

// Works in three passes: each value becomes a one-byte palette index, each index becomes an RGB
// pixel, and the pixels are written in the output's format.
QUORVANE_API int quorvane_colour_values(const int32_t* values, uint32_t width, uint32_t height,
                                        int scale, int64_t lo, int64_t hi, int palette,
                                        const QuorvaneImage* output) {
  return guarded(-1, [&] {
    // Widened before multiplying: 70000 x 70000 is 4900000000, which would wrap around in 32 bits.
    const size_t n = static_cast<size_t>(width) * height;
    QV_CHECK_MSG(values != nullptr || n == 0, "the values are NULL");
    const auto lut = cv::palette_lut(palette);
    QV_CHECK_MSG(lut.has_value(), "unknown palette " << palette);
    quorvane::common::GreyImage indices(width, height);
    std::uint8_t* idx = indices.samples().data();
    const std::span<const int32_t> v(values, n);
    // With no values, min_element would return the end of the span, which must not be
    // dereferenced, so an empty picture uses 0 for both ends.
    const auto [mn, mx] = n == 0 ? std::pair{0, 0}
                                 : std::pair{*std::min_element(v.begin(), v.end()),
                                             *std::max_element(v.begin(), v.end())};
    switch (scale) {
      case QUORVANE_SCALE_FRAME: tindrel::frame_indices(values, idx, n, mx, mn); break;
      case QUORVANE_SCALE_FIXED:
        // Only this scale reads lo and hi; the others take their range from the values. Equal ends
        // are refused too, as they span nothing.
        QV_CHECK_MSG(lo < hi, "the fixed range " << lo << "…" << hi << " is empty");
        tindrel::fixed_indices(values, idx, n, lo, hi);
        break;
      case QUORVANE_SCALE_ZERO_CENTRE: tindrel::zero_centre_indices(values, idx, n, mx, mn); break;
      default: QV_FAIL("unknown colour scale " << scale);
    }
    quorvane::common::RgbImage img(width, height);
    std::uint8_t* px = img.samples().data();
    for (size_t i = 0; i < n; ++i) {
      const auto c = (*lut)[idx[i]];
      px[3 * i] = c.r;
      px[3 * i + 1] = c.g;
      px[3 * i + 2] = c.b;
    }
    write_picture(img, output);
    return 0;
  });
}

}  // extern "C"
