// The Haar cascade as loaded (stages, weak classifiers, features) and the classifier that scans.
// "tindrel" is the project's own name for its cascade engine (model, reader, integral image,
// scans and normalisation); the name carries no other meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/array2d.h"
#include "common/image.h"
#include "tindrel/cascade_load_error.h"

namespace quorvane::heatmap {
class Heatmap;
}

namespace quorvane::tindrel {

// One weighted rectangle of a Haar feature, in pixels of the cascade window.
struct HaarClassifierFeatureRect {
  std::uint8_t tl_x = 0;
  std::uint8_t tl_y = 0;
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::int16_t weight = 0;

  friend bool operator==(const HaarClassifierFeatureRect&, const HaarClassifierFeatureRect&) =
      default;
};

// A Haar feature: its rectangles, summed and painted in list order.
struct HaarClassifierFeature {
  std::vector<HaarClassifierFeatureRect> rects;
  // Always false as loaded: a rotated feature in the file is read as an upright one.
  bool tilted = false;
  // The file's own `tilted` flag, which only the detector scan reads; `tilted_unreadable` when
  // its text is neither 0 nor 1.
  bool tilted_in_file = false;
  bool tilted_unreadable = false;

  friend bool operator==(const HaarClassifierFeature&, const HaarClassifierFeature&) = default;
};

// One split of a weak classifier's tree as the file lists it: a child above 0 is the index of
// the next node, one at or below 0 the leaf value at index −child.
struct HaarClassifierTreeNode {
  std::int32_t left = 0;   // taken when the feature value is below the threshold
  std::int32_t right = 0;
  std::uint64_t feature_index = 0;
  double threshold = 0.0;

  friend bool operator==(const HaarClassifierTreeNode&, const HaarClassifierTreeNode&) = default;
};

// A weak classifier: a single-split decision stump over its own copy of a feature.
struct HaarClassifierStageClassifier {
  float left = 0.0f;
  float right = 0.0f;
  HaarClassifierFeature feature;
  double threshold = 0.0;
  // Entry 0 is taken when the feature value is below the threshold, entry 1 otherwise. The
  // file decides how many there are; the scan checks the one it needs.
  std::vector<double> leaf_values;
  // Every node of `internalNodes`, read for the detector scan only. When the list cannot be
  // read as nodes (a count not a multiple of four, a malformed value, a feature index past the
  // pool) `nodes` is empty and `nodes_error` says why; the default scan never looks.
  std::vector<HaarClassifierTreeNode> nodes;
  std::string nodes_error;
};

// One stage of the cascade: its weak classifiers' contributions are summed and compared with
// the stage threshold.
struct HaarClassifierStage {
  std::uint64_t max_weak_count = 0;
  double treshold = 0.0;
  std::vector<HaarClassifierStageClassifier> weak_classifiers;
};

// The result of a scan: the finished picture, grey without a heatmap and RGB with one.
struct Outcome {
  common::ImageValue dynamic_img;
};

// A loaded boosted Haar cascade. Read-only once loaded; any number of threads may scan with
// it at once.
struct HaarClassifier {
  std::uint8_t height = 0;
  std::uint8_t width = 0;
  std::uint8_t stage_max_weak_count = 0;
  std::uint8_t feature_max_cat_count = 0;
  // The number of child nodes of the file's `stages` element, of every kind; informational.
  std::size_t stage_num = 0;
  std::vector<HaarClassifierStage> stages;
  std::vector<HaarClassifierFeature> features;

  // Reads and parses the cascade file at `filename`. A file that cannot be read, and a
  // document that lacks a required element, fail with an internal error.
  static std::expected<HaarClassifier, CascadeLoadError> from_xml(std::string_view filename);

  // The inclusive summed-area table of `image`, without a zero border; sums wrap mod 2^32.
  static common::Array2D<std::uint32_t> integral_image(const common::GreyImage& image);

  // Runs the cascade over `frame` at a growing series of window sizes and returns the picture
  // of where its weak classifiers fired, coloured through `heatmap` when one is given.
  Outcome scan_image(common::RgbImage frame, const heatmap::Heatmap* heatmap,
                     std::uint32_t min_face_factor) const;
};

// Parses cascade XML from memory (the text must be UTF-8). Writes the "Error: " line to
// standard output when the text is not well-formed XML.
std::expected<HaarClassifier, CascadeLoadError> parse_cascade(std::string_view text);

}  // namespace quorvane::tindrel
