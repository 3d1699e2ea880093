/*
 * Gathers the figures of a loaded cascade in one pass over its features and one over its stages,
 * and finds out whether the detector accepts it. Ranges are collected in running accumulators and
 * written to the result only at the end, so that empty ones come out as zeros. The detector's
 * answer comes from a trial call, not from a second set of rules kept here.
 */
#include <algorithm>
#include <limits>

#include "cascade_view/cascade_view.h"
#include "common/check.h"
#include "common/frame_view.h"
#include "common/task_runner.h"
#include "tindrel/detector_scan.h"

namespace quorvane::cascade_view {
namespace {

// A running minimum and maximum that reads 0 … 0 while empty.
template <class T>
struct Range {
  // The limits start crossed, so the first value added replaces both. lowest() matters for
  // floating point, where min() is the smallest positive number and would hide an all-negative
  // range.
  T lo = std::numeric_limits<T>::max();
  T hi = std::numeric_limits<T>::lowest();
  bool any = false;
  void add(T v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    any = true;
  }
  void store(T& min, T& max) const {
    min = any ? lo : T{};
    max = any ? hi : T{};
  }
};

}  // namespace

Facts facts(const tindrel::HaarClassifier& c) {
  Facts f;
  f.window_width = c.width;
  f.window_height = c.height;
  f.stage_count = c.stages.size();
  f.feature_count = c.features.size();
  Range<double> leaves, thresholds, stages;
  Range<std::int32_t> weights;
  Range<std::uint32_t> leaf_counts;
  for (const auto& feature : c.features) {
    if (feature.tilted_in_file) ++f.tilted_feature_count;
    for (const auto& r : feature.rects) weights.add(r.weight);
  }
  for (const auto& stage : c.stages) {
    stages.add(stage.treshold);
    for (const auto& weak : stage.weak_classifiers) {
      ++f.weak_count;
      f.node_count += weak.nodes.size();
      // A weak classifier with one node, or with no node list at all, is not counted as a tree.
      if (weak.nodes.size() > 1) ++f.tree_count;
      f.max_nodes = std::max(f.max_nodes, static_cast<std::uint32_t>(weak.nodes.size()));
      if (weak.feature.tilted_in_file) ++f.tilted_weak_count;
      f.rect_count += weak.feature.rects.size();
      // Without a node list the threshold is held by the weak classifier itself; reading it only
      // then keeps it out of the range when nodes supply their own.
      if (weak.nodes.empty()) thresholds.add(weak.threshold);
      for (const auto& n : weak.nodes) thresholds.add(n.threshold);
      for (const double v : weak.leaf_values) leaves.add(v);
      leaf_counts.add(static_cast<std::uint32_t>(weak.leaf_values.size()));
    }
  }
  leaves.store(f.leaf_min, f.leaf_max);
  thresholds.store(f.node_threshold_min, f.node_threshold_max);
  stages.store(f.stage_threshold_min, f.stage_threshold_max);
  weights.store(f.weight_min, f.weight_max);
  leaf_counts.store(f.leaves_min, f.leaves_max);
  return f;
}

std::string detector_problem(const tindrel::HaarClassifier& c) {
  // The detector checks the whole cascade before it looks at the frame, so an empty frame
  // asks exactly its own questions and scans nothing.
  common::SerialRunner runner;
  try {
    (void)tindrel::detector_scan(c, common::FrameView{}, tindrel::DetectorOptions{}, runner);
  } catch (const common::InternalError& e) {
    // Only a failed internal check becomes an answer; any other exception passes on to the caller.
    return e.condition();
  }
  return {};
}

}  // namespace quorvane::cascade_view
