// Groups overlapping detections into one box each, as OpenCV's groupRectangles does.
// Behaviour checked against cv2.groupRectangles of Debian's OpenCV 4.6 on random box sets
// (tests/tindrel/group_rectangles_test.cpp): similarity within eps·(min widths + min heights)/2
// on all four edges, clusters as the transitive closure numbered by first member, averages
// taken in single precision and rounded half to even, then a cluster dropped when it lies
// inside a stronger one.
#include "tindrel/group_rectangles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "tindrel/window_trace.h"

namespace quorvane::tindrel {
namespace {

bool similar(const Box& a, const Box& b, double eps) {
  const double delta = eps * (std::min(a.width, b.width) + std::min(a.height, b.height)) * 0.5;
  auto near = [&](std::int64_t p, std::int64_t q) { return static_cast<double>(std::abs(p - q)) <= delta; };
  return near(a.x, b.x) && near(a.y, b.y) && near(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) &&
         near(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
}

// OpenCV multiplies each summed coordinate, as a float, by the float 1.f / n and rounds the
// float product. That product can land just off an exact half: 6279 / 14 is 448.5, rounded
// to 448 in double, but 6279.f * (1.f / 14) is 448.50003 and rounds to 449 there.
float float_mean(std::int64_t sum, int count) {
  const float inv = 1.0f / static_cast<float>(count);
  return static_cast<float>(sum) * inv;
}

std::int32_t round_int(double v) {
  v = std::nearbyint(v);
  if (!(v >= -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// The kept clusters: each one's mean box and its members' labels.
struct Clusters {
  std::vector<std::size_t> label;  // per box
  std::vector<Box> mean;           // per cluster
  std::vector<std::size_t> kept;   // clusters that survive, in cluster order
};

Clusters cluster(std::span<const Box> boxes, int min_neighbours, double eps) {
  const std::size_t n = boxes.size();
  Clusters out;

  // Union-find over the similarity relation.
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (similar(boxes[i], boxes[j], eps)) {
        const std::size_t a = find(i), b = find(j);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
  std::vector<std::size_t>& label = out.label;
  label.resize(n);
  std::vector<std::size_t> class_of_root(n, n);
  std::size_t classes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = find(i);
    if (class_of_root[r] == n) class_of_root[r] = classes++;
    label[i] = class_of_root[r];
  }

  struct Sum {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    int count = 0;
  };
  std::vector<Sum> sums(classes);
  for (std::size_t i = 0; i < n; ++i) {
    Sum& s = sums[label[i]];
    s.x += boxes[i].x;
    s.y += boxes[i].y;
    s.w += boxes[i].width;
    s.h += boxes[i].height;
    ++s.count;
  }
  std::vector<Box>& mean = out.mean;
  mean.resize(classes);
  for (std::size_t k = 0; k < classes; ++k) {
    auto avg = [&](std::int64_t v) { return round_int(float_mean(v, sums[k].count)); };
    mean[k] = {avg(sums[k].x), avg(sums[k].y), avg(sums[k].w), avg(sums[k].h)};
  }

  for (std::size_t i = 0; i < classes; ++i) {
    const int n1 = sums[i].count;
    if (n1 <= min_neighbours) continue;
    const Box& r1 = mean[i];
    bool inside = false;
    for (std::size_t j = 0; j < classes && !inside; ++j) {
      const int n2 = sums[j].count;
      if (j == i || n2 <= min_neighbours) continue;
      const Box& r2 = mean[j];
      const std::int64_t dx = round_int(r2.width * eps), dy = round_int(r2.height * eps);
      inside = std::int64_t{r1.x} >= r2.x - dx && std::int64_t{r1.y} >= r2.y - dy &&
               std::int64_t{r1.x} + r1.width <= std::int64_t{r2.x} + r2.width + dx &&
               std::int64_t{r1.y} + r1.height <= std::int64_t{r2.y} + r2.height + dy &&
               (n2 > std::max(3, n1) || n1 < 3);
    }
    if (!inside) out.kept.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<Box> group_rectangles(std::span<const Box> boxes, int min_neighbours, double eps) {
  if (min_neighbours <= 0 || boxes.empty()) return {boxes.begin(), boxes.end()};
  const Clusters c = cluster(boxes, min_neighbours, eps);
  std::vector<Box> out;
  for (const std::size_t k : c.kept) out.push_back(c.mean[k]);
  return out;
}

std::vector<Confidence> group_confidences(std::span<const Confidence> raw, int min_neighbours,
                                          double eps) {
  if (min_neighbours <= 0 || raw.empty()) return {raw.begin(), raw.end()};
  std::vector<Box> boxes;
  for (const Confidence& r : raw) boxes.push_back(r.box);
  const Clusters c = cluster(boxes, min_neighbours, eps);
  // Per cluster the highest level, and the largest weight among its boxes of that level; a
  // cluster starts at level 0 with the smallest positive double as its weight.
  std::vector<std::int32_t> level(c.mean.size(), 0);
  std::vector<double> weight(c.mean.size(), std::numeric_limits<double>::min());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t k = c.label[i];
    if (raw[i].level > level[k]) {
      level[k] = raw[i].level;
      weight[k] = raw[i].weight;
    } else if (raw[i].level == level[k] && raw[i].weight > weight[k]) {
      weight[k] = raw[i].weight;
    }
  }
  std::vector<Confidence> out;
  for (const std::size_t k : c.kept) out.push_back({c.mean[k], level[k], weight[k]});
  return out;
}

}  // namespace quorvane::tindrel
