// A loaded cascade told as facts and drawn as pictures: the atlas of its feature rectangles
// over the enlarged model window, stage by stage or weak classifier by weak classifier, and the
// weight map of where in the window it looks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/image.h"
#include "heatmap/colormap.h"
#include "picture/canvas.h"
#include "tindrel/cascade.h"

namespace quorvane::cascade_view {

// Counts and ranges over the whole cascade; ranges of an empty set are 0 … 0.
struct Facts {
  std::uint32_t window_width = 0, window_height = 0;
  std::uint64_t stage_count = 0, weak_count = 0, node_count = 0, tree_count = 0;
  std::uint32_t max_nodes = 0;
  std::uint64_t feature_count = 0, tilted_feature_count = 0, tilted_weak_count = 0;
  std::uint64_t rect_count = 0;
  double leaf_min = 0, leaf_max = 0;
  double node_threshold_min = 0, node_threshold_max = 0;
  double stage_threshold_min = 0, stage_threshold_max = 0;
  std::int32_t weight_min = 0, weight_max = 0;
  std::uint32_t leaves_min = 0, leaves_max = 0;
};
Facts facts(const tindrel::HaarClassifier& c);

// Why the detector scan refuses the cascade, in its own words; empty when it reads it.
std::string detector_problem(const tindrel::HaarClassifier& c);

// The extra palette of the pictures: blue below the middle, light grey at it, red above.
inline constexpr int kDivergingPalette = 16;
// The 256-entry table of a scan palette value or kDivergingPalette; nothing for another value.
std::optional<heatmap::Lut> palette_lut(int palette);

struct PictureOptions {
  std::uint32_t cell = 0;  // 0: automatic
  std::uint32_t stage_first = 0;
  std::int64_t stage_last = -1;  // -1: the last stage
  std::uint32_t columns = 0;     // 0: automatic
  bool per_weak = false;
  bool per_stage = false;
  int palette = 3;  // plasma
  bool labels = true;
  // Atlas: the window-sized grey picture under the rectangles; none: plain grey.
  std::optional<common::GreyImage> under;
};

// The colours of positive and negative weights, and of the plain window.
inline constexpr heatmap::RgbColor kPositive = picture::kPositiveWeight;
inline constexpr heatmap::RgbColor kNegative = picture::kNegativeWeight;
inline constexpr std::uint8_t kPlainGrey = 112;

// Where each cell of a picture goes; the same for the size query and the drawing.
struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint32_t cell = 1;        // picture pixels per window pixel
  std::uint32_t columns = 1;
  std::int32_t grid_x = 0, grid_y = 0;    // top left of the first cell's window
  std::int32_t pitch_x = 0, pitch_y = 0;  // from one cell's window to the next
  std::uint32_t first_stage = 0, last_stage = 0;  // inclusive
  // One entry per cell: its stage and weak classifier (weak -1 for a whole stage).
  struct Item {
    std::uint32_t stage;
    std::int64_t weak;
  };
  std::vector<Item> items;
};

Layout atlas_layout(const tindrel::HaarClassifier& c, const PictureOptions& o);
common::RgbImage atlas(const tindrel::HaarClassifier& c, const PictureOptions& o);

Layout weight_map_layout(const tindrel::HaarClassifier& c, const PictureOptions& o);
// window_height × window_width values per map, row by row, the maps one after the other.
std::vector<double> weight_values(const tindrel::HaarClassifier& c, const PictureOptions& o);
common::RgbImage weight_map(const tindrel::HaarClassifier& c, const PictureOptions& o);

// `src` averaged down (or repeated up) to width × height: each target pixel is the mean of the
// source pixels its area covers, rounded to nearest.
common::GreyImage area_resize(const common::GreyImage& src, std::uint32_t width,
                              std::uint32_t height);

}  // namespace quorvane::cascade_view
