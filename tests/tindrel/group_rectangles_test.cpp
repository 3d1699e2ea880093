// Grouping detections: hand-worked sets, nested clusters, and random sets against OpenCV.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "detector_peer.h"
#include "tindrel/group_rectangles.h"
#include "support/peers.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::parse_boxes;
using quorvane::testing::run_peer;
using quorvane::testing::temp_path;

// A cluster must have more boxes than min_neighbours to be kept: the four boxes give one result at
// 3 and none at 4. At 0 the input comes back as it was, ungrouped.
TEST(GroupRectangles, HandWorkedSets) {
  struct Case {
    const char* what;
    std::vector<Box> in;
    int min_neighbours;
    std::vector<Box> out;
  };
  // The corners lie within 2 of each other, inside the 4 that eps 0.2 allows on a side of 20, so
  // these form one cluster.
  const std::vector<Box> four = {{10, 10, 20, 20}, {11, 10, 20, 20}, {12, 11, 21, 21}, {10, 12, 20, 22}};
  const Case cases[] = {
      {"no grouping asked", four, 0, four},
      // Sums 43, 43, 81, 83 over 4: 10.75, 10.75, 20.25, 20.75.
      {"one cluster", four, 3, {{11, 11, 20, 21}}},
      {"too few neighbours", four, 4, {}},
      // Not similar: 40 apart with eps 0.2 of 20.
      {"two clusters, one kept",
       {{0, 0, 20, 20}, {1, 0, 20, 20}, {0, 1, 20, 20}, {40, 40, 20, 20}, {41, 40, 20, 20}},
       2, {{0, 0, 20, 20}}},
      {"empty", {}, 3, {}},
      // x sums to 6279 over 14, exactly 448.5: 448 rounded in double, but OpenCV's float
      // product 6279.f * (1.f / 14) is 448.50003, so 449.
      {"mean a hair above a half in float",
       {{448, 0, 100, 100}, {448, 0, 100, 100}, {448, 0, 100, 100}, {448, 0, 100, 100},
        {448, 0, 100, 100}, {448, 0, 100, 100}, {448, 0, 100, 100}, {449, 0, 100, 100},
        {449, 0, 100, 100}, {449, 0, 100, 100}, {449, 0, 100, 100}, {449, 0, 100, 100},
        {449, 0, 100, 100}, {449, 0, 100, 100}},
       3, {{449, 0, 100, 100}}},
  };
  for (const Case& c : cases) EXPECT_EQ(group_rectangles(c.in, c.min_neighbours, 0.2), c.out) << c.what;
}

// A small cluster inside a stronger, larger one is dropped; the same cluster beside it stays.
TEST(GroupRectangles, DropsAClusterInsideAStrongerOne) {
  // Six boxes against three: both clusters pass the threshold of 2, so only the nesting can remove
  // the small one.
  std::vector<Box> big(6, Box{0, 0, 100, 100});
  std::vector<Box> small = {{30, 30, 30, 30}, {31, 30, 30, 30}, {30, 31, 30, 30}};
  std::vector<Box> in = big;
  in.insert(in.end(), small.begin(), small.end());
  // The small cluster averages to x = 91 / 3 and y = 91 / 3, both rounded to 30, which puts its 30
  // by 30 box wholly inside the big one.
  EXPECT_EQ(group_rectangles(in, 2, 0.2), (std::vector<Box>{{0, 0, 100, 100}}));
  // Moved to x = 230, 231 and 230, mean 230.33, the cluster lies clear of the big box, which ends
  // at 100.
  for (auto& b : small) b.x += 200;
  in = big;
  in.insert(in.end(), small.begin(), small.end());
  EXPECT_EQ(group_rectangles(in, 2, 0.2), (std::vector<Box>{{0, 0, 100, 100}, {230, 30, 30, 30}}));
}

// Random clusters of jittered boxes, some nested, against cv2.groupRectangles.
TEST(GroupRectangles, MatchesOpenCvOnRandomSets) {
  struct Case {
    unsigned seed;
    int min_neighbours;
    double eps;
  };
  const Case cases[] = {{1, 1, 0.2}, {2, 3, 0.2}, {3, 3, 0.2}, {4, 2, 0.5}, {5, 5, 0.1},
                        {6, 3, 0.2}, {7, 1, 0.3}, {8, 4, 0.2}};
  for (const Case& k : cases) {
    std::mt19937 rng(k.seed);
    std::vector<Box> boxes;
    // From 3 to 8 clusters, with sides of 20 to 139 and 1 to 9 members each, so some clusters fall
    // short of the threshold.
    const int clusters = 3 + static_cast<int>(rng() % 6);
    for (int c = 0; c < clusters; ++c) {
      const int cx = static_cast<int>(rng() % 400), cy = static_cast<int>(rng() % 300);
      const int side = 20 + static_cast<int>(rng() % 120);
      const int members = 1 + static_cast<int>(rng() % 9);
      for (int m = 0; m < members; ++m) {
        // The jitter grows with the side. For side 20, j is 4, so offsets run from -4 to 3 and box
        // sides from 16 to 23, close to the tolerance of 4 at eps 0.2. The random value is cast to
        // int before j is subtracted, as an unsigned difference would wrap below zero.
        const int j = side / 6 + 1;
        const int s = side + static_cast<int>(rng() % (2 * j)) - j;
        boxes.push_back({cx + static_cast<int>(rng() % (2 * j)) - j,
                         cy + static_cast<int>(rng() % (2 * j)) - j, s, s});
      }
      // Three equal boxes: for side 60 they start 15 in from the cluster's corner and are 20 wide.
      if (rng() % 3 == 0)  // a few boxes nested inside this cluster
        for (int m = 0; m < 3; ++m) boxes.push_back({cx + side / 4, cy + side / 4, side / 3, side / 3});
    }
    // Mixes the clusters, so that grouping cannot rely on neighbours being adjacent in the input.
    std::shuffle(boxes.begin(), boxes.end(), rng);
    const std::string path = temp_path("group_in.txt");
    {
      // The inner scope closes the stream, which flushes the file before the peer is started to
      // read it.
      std::ofstream f(path);
      for (const auto& b : boxes) f << b.x << ' ' << b.y << ' ' << b.width << ' ' << b.height << '\n';
    }
    // to_string writes six decimals, so 0.2 is passed as 0.200000 and reads back as the same
    // double. An eps with more digits would be rounded, and the two sides would then group with
    // different tolerances.
    const auto out = run_peer("group " + path + " " + std::to_string(k.min_neighbours) + " " +
                              std::to_string(k.eps));
    if (!out) QUORVANE_SKIP_WITHOUT_PEER("python3 with cv2");
    // Compared as lists, so the order of the groups has to match as well.
    EXPECT_EQ(group_rectangles(boxes, k.min_neighbours, k.eps), parse_boxes(*out))
        << "seed " << k.seed;
  }
}

}  // namespace
}  // namespace quorvane::tindrel
